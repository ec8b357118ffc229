/*
 * Stores a downloaded update across runs and brings it back. Keeping it writes a small JSON record
 * beside the package folder and then lets go of the folder; taking it reads and removes the
 * record, takes the folder over again, and checks version, refusal and signature before handing
 * the update out. The clean-up relies on the same record to tell the waiting folder from
 * leftovers.
 */
#include "updater/waiting_update.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/semver.hpp"
#include "base/utf8_path.hpp"
#include "updater/download.hpp"

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

// A name the record may give: one plain component, so that a changed record can never point
// the removal of a folder outside the record's own.
bool is_plain_name(const std::string& name) {
    // Joining a path with an absolute one drops the left side, and on Windows a name such as "D:x"
    // does so too, hence the ban on separators and the colon.
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    return name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

// Only folders the updater makes ("<product>-<version>-updater-XXXXXX") are ever removed here.
bool is_package_folder(const std::string& name) {
    return name.find("-updater-") != std::string::npos && is_plain_name(name);
}

Result<Json> read_record(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    if (!in)
        return fail("no waiting update");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a syntax error comes back as a discarded value; valid JSON that
    // is not an object, such as [], counts as damage too.
    auto parsed = Json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail("the waiting update's record is damaged");
    return parsed;
}

std::optional<std::string> text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<void> keep_waiting(const AvailableUpdate& update, DownloadedPackage& package,
                          const fs::path& record) {
    const fs::path& folder = package.file.directory();
    // Only the folder's name is recorded and take_waiting joins it to the record's parent, so a
    // folder elsewhere could not be found again.
    if (folder.parent_path() != record.parent_path())
        return fail("the waiting update must be kept beside its record");
    Json fields = {{"version", update.version},
                   {"signature", update.signature},
                   {"platformKey", update.platform_key ? Json(*update.platform_key) : Json()},
                   {"folder", path_to_utf8(folder.filename())},
                   {"file", path_to_utf8(package.file.path().filename())}};
    // Written whole beside, then put in place by one rename: a record is there complete, or not.
    fs::path partial = record;
    partial += ".partial";
    {
        // The inner scope closes the file before the rename, which Windows can refuse while it is
        // open.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << fields.dump();
        out.flush();
        if (!out)
            return fail("the waiting update's record could not be written");
    }
    std::error_code ec;
    fs::rename(partial, record, ec);
    // The package gives up its folder only once the record is in place; on an error it still owns
    // it.
    if (ec)
        return fail("the waiting update's record could not be written: " + ec.message());
    package.file.keep();
    return {};
}

Result<std::optional<WaitingUpdate>> take_waiting(const fs::path& record,
                                                  const UpdaterSettings& settings) {
    std::error_code ec;
    if (!fs::exists(record, ec))
        return std::optional<WaitingUpdate>{};
    auto fields = read_record(record);
    fs::remove(record, ec);
    if (!fields)
        return std::unexpected(fields.error());
    auto version = text_field(*fields, "version");
    auto signature = text_field(*fields, "signature");
    auto folder = text_field(*fields, "folder");
    auto file = text_field(*fields, "file");
    if (!version || !signature || !folder || !file || !is_package_folder(*folder) ||
        !is_plain_name(*file)) {
        return fail("the waiting update's record is damaged");
    }
    fs::path directory = record.parent_path() / path_from_utf8(*folder);
    // From here the folder is owned: dropped with the package whenever the update is not used.
    auto package = QM_TRY(PackageFile::open_kept(directory, directory / path_from_utf8(*file)));
    auto offered = SemVer::parse(*version);
    // With 2.4.0 running, a waiting 2.4.0 or 2.3.9 is dropped, as is a version that does not
    // parse.
    if (!offered || compare(*offered, settings.current_version) <= 0)
        return std::optional<WaitingUpdate>{};
    if (settings.hooks.refused && settings.hooks.refused(*version))
        return std::optional<WaitingUpdate>{};
    AvailableUpdate update;
    update.current_version = settings.current_version.str();
    update.version = *version;
    update.signature = *signature;
    update.platform_key = text_field(*fields, "platformKey");
    update.settings = settings;
    // The update must already carry the recorded signature and the current settings here, as it is
    // what the package is verified against.
    auto identity = QM_TRY(verify_package(update, package));
    return std::optional<WaitingUpdate>(
        WaitingUpdate{std::move(update), DownloadedPackage{std::move(package), identity}});
}

void discard_unnamed_packages(const fs::path& record) {
    std::optional<std::string> named;
    // Without a readable record `named` stays empty and equals no name, so all package folders are
    // up for removal. A folder that a download is still filling is unnamed as well, so this must
    // not run alongside one.
    if (auto fields = read_record(record))
        named = text_field(*fields, "folder");
    std::error_code ec;
    for (fs::directory_iterator it(record.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = path_to_utf8(it->path().filename());
        if (name == named || !is_package_folder(name))
            continue;
        // Kept apart from `ec`, which ends the loop, so that one folder that cannot be removed
        // does not stop the rest.
        std::error_code ignored;
        if (it->is_directory(ignored))
            fs::remove_all(it->path(), ignored);
    }
}

}  // namespace qm::updater
