#include "updater/install.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include "base/random.hpp"
#include "base/text.hpp"
#include "updater/os.hpp"

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            out.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A relative name without drive, UNC or root prefix and without "..": such a name cannot leave
// the directory it is resolved in, on any system.
bool stays_inside(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':')
        return false;
    for (auto part : components(name)) {
        if (part == "..")
            return false;
    }
    return true;
}

// A control character has no business in a file name, and NUL or a line break in one has been
// the start of more than one escape.
bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The name as it can be shown in a message: control characters written as \xNN.
std::string printable(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

enum class EntryType { file_or_folder, symbolic_link, other };

EntryType entry_type(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX) {
        return EntryType::file_or_folder;
    }
    // Unix mode bits live in the upper half; the type codes are the same on every Unix. No type
    // at all is what some tools write for plain files.
    switch ((attributes >> 16) & 0170000) {
        case 0:
        case 0100000:
        case 0040000:
            return EntryType::file_or_folder;
        case 0120000:
            return EntryType::symbolic_link;
        default:
            return EntryType::other;
    }
}

// Hands an open entry's bytes to `sink` chunk by chunk; `sink` returns false to stop with `error`.
Result<void> read_chunks(const ZipFile& file,
                         const std::function<bool(const char*, size_t, std::string& error)>& sink) {
    char buffer[64 * 1024];
    std::string error;
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0)
            return fail(zip_file_strerror(file.get()));
        if (n == 0)
            return {};
        if (!sink(buffer, static_cast<size_t>(n), error))
            return fail(error);
    }
}

Result<void> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination) {
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file)
        return fail(zip_strerror(archive));
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(errno_message(errno));
    auto written = read_chunks(file, [&out](const char* data, size_t size, std::string& error) {
        out.write(data, static_cast<std::streamsize>(size));
        if (!out)
            error = errno_message(errno);
        return static_cast<bool>(out);
    });
    if (!written)
        return written;
    out.close();
    if (!out)
        return fail(errno_message(errno));
    return {};
}

Result<void> write_package(const PackageBytes& package, const fs::path& destination) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(errno_message(errno));
    for (auto fragment : package.fragments()) {
        out.write(reinterpret_cast<const char*>(fragment.data()),
                  static_cast<std::streamsize>(fragment.size()));
        if (!out)
            return fail(errno_message(errno));
    }
    out.close();
    if (!out)
        return fail(errno_message(errno));
    return {};
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += ' ';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string path_to_utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

PackageKind detect_package_kind(std::string_view head) {
    auto starts = [&](std::string_view prefix) { return head.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) ||
        starts("PK00PK\x03\x04"sv)) {
        return PackageKind::zip;
    }
    if (starts("MZ"))
        return PackageKind::nsis;
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
        return PackageKind::msi;
    return PackageKind::invalid;
}

std::string quote_nsis_argument(std::string_view raw) {
    std::string arg = utf8_lossy(raw);
    bool quote = arg.empty() || arg.find_first_of(" \t/") != std::string::npos;
    std::string out;
    if (quote)
        out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // A quote preceded by n backslashes must become 2n+1 backslashes and the quote.
            if (c == '"')
                out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        // Trailing backslashes would otherwise escape the closing quote.
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string quote_msi_property(std::string_view raw) {
    std::string arg = utf8_lossy(raw);
    if (arg.empty())
        return "\"\"\"\"";
    if (arg.find_first_of(" \"") == std::string::npos)
        return arg;
    std::string escaped;
    for (char c : arg) {
        if (c == '"') {
            escaped += "\"\"\"\"";
        } else {
            escaped += c;
        }
    }
    auto eq = escaped.find('=');
    if (escaped.starts_with('-') && eq != std::string::npos) {
        std::string out = escaped.substr(0, eq);
        out.append("=\"\"").append(escaped, eq + 1).append("\"\"");
        return out;
    }
    std::string out = "\"\"";
    out.append(escaped).append("\"\"");
    return out;
}

std::vector<std::string> split_windows_arguments(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    bool in_quotes = false;
    bool have_arg = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if ((c == ' ' || c == '\t') && !in_quotes) {
            if (have_arg)
                out.push_back(std::move(current));
            current.clear();
            have_arg = false;
            ++i;
        } else if (c == '\\') {
            size_t run = 0;
            while (i + run < line.size() && line[i + run] == '\\')
                ++run;
            have_arg = true;
            if (i + run < line.size() && line[i + run] == '"') {
                current.append(run / 2, '\\');
                if (run % 2 == 1) {
                    current += '"';
                    i += run + 1;
                } else {
                    i += run;
                }
            } else {
                current.append(run, '\\');
                i += run;
            }
        } else if (c == '"') {
            have_arg = true;
            if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                in_quotes = !in_quotes;
                ++i;
            }
        } else {
            current += c;
            have_arg = true;
            ++i;
        }
    }
    if (have_arg)
        out.push_back(std::move(current));
    return out;
}

std::vector<std::string> nsis_arguments(InstallMode mode,
                                        const std::vector<std::string>& process_args,
                                        const std::vector<std::string>& installer_args) {
    std::vector<std::string> out;
    if (mode == InstallMode::quiet)
        out = {"/S", "/R"};
    if (mode == InstallMode::passive)
        out = {"/P", "/R"};
    out.push_back("/UPDATE");
    out.push_back("/ARGS");
    for (const auto& arg : process_args)
        out.push_back(quote_nsis_argument(arg));
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    return out;
}

std::vector<std::string> msi_arguments(InstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& process_args,
                                       const std::vector<std::string>& installer_args) {
    std::string quoted_path = "\"";
    quoted_path.append(package_path).append("\"");
    std::vector<std::string> out = {"/i", std::move(quoted_path)};
    out.push_back(mode == InstallMode::basic_ui ? "/qb+"
                  : mode == InstallMode::quiet  ? "/quiet"
                                                : "/passive");
    out.push_back("/promptrestart");
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    out.push_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> quoted;
    for (const auto& arg : process_args)
        quoted.push_back(quote_msi_property(arg));
    std::string property = "LAUNCHAPPARGS=\"";
    property.append(join(quoted)).append("\"");
    out.push_back(std::move(property));
    return out;
}

std::string msiexec_program(const std::optional<std::string>& systemroot) {
    if (!systemroot)
        return "msiexec.exe";
    return *systemroot + "\\System32\\msiexec.exe";
}

Result<fs::path> make_update_directory(const fs::path& parent, std::string_view product_name,
                                       std::string_view version) {
    auto suffix = random_alphanumeric(6);
    if (!suffix)
        return std::unexpected(suffix.error());
    fs::path dir =
        parent / (std::string(product_name) + "-" + std::string(version) + "-updater-" + *suffix);
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
        return fail(ec ? ec.message() : errno_message(EEXIST));
    }
    return dir;
}

Result<void> extract_zip(const PackageBytes& package, const fs::path& directory) {
    auto parts = package.fragments();
    std::vector<zip_buffer_fragment_t> fragments;
    for (auto part : parts) {
        fragments.push_back(
            zip_buffer_fragment_t{const_cast<zip_uint8_t*>(part.data()), part.size()});
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &error);
    if (source == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    zip_error_fini(&error);

    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    struct Entry {
        zip_uint64_t index;
        std::string name;
        bool directory;
    };
    std::vector<Entry> entries;
    // 1. Judge every entry before writing anything, so a hostile archive leaves nothing behind.
    //    Only the top-level installer is needed, so only files and folders are accepted: a
    //    symbolic link could send a later entry anywhere, and no check of its target text is as
    //    sure as not making it.
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // The bytes as stored: the guessed encoding turns control bytes into printable symbols.
        // (A NUL reaches neither form; the reader stores it as a space.)
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        const char* guessed = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr || guessed == nullptr)
            return fail(zip_strerror(archive.get()));
        if (has_control_character(raw)) {
            return fail("refusing the update archive: the entry name `" + printable(raw) +
                        "` holds a control character");
        }
        std::string name = guessed;
        if (!stays_inside(name)) {
            return fail("refusing the update archive: the entry `" + name +
                        "` would be written outside the extraction directory");
        }
        switch (entry_type(archive.get(), index)) {
            case EntryType::file_or_folder:
                break;
            case EntryType::symbolic_link:
                return fail("refusing the update archive: the entry `" + name +
                            "` is a symbolic link; an update holds only files and folders");
            case EntryType::other:
                return fail("refusing the update archive: the entry `" + name +
                            "` is neither a file nor a folder");
        }
        entries.push_back(Entry{index, name, name.ends_with('/') || name.ends_with('\\')});
    }
    // 2. Write.
    for (const auto& entry : entries) {
        fs::path destination = directory / fs::path(entry.name);
        std::error_code ec;
        if (entry.directory) {
            fs::create_directories(destination, ec);
            if (ec)
                return fail(ec.message());
            continue;
        }
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return fail(ec.message());
        if (auto ok = write_entry(archive.get(), entry.index, destination); !ok)
            return ok;
    }
    return {};
}

std::optional<FoundInstaller> find_installer(const fs::path& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        auto extension = it->path().extension();
        if (extension == ".exe")
            return FoundInstaller{it->path(), InstallerType::nsis};
        if (extension == ".msi")
            return FoundInstaller{it->path(), InstallerType::msi};
    }
    return std::nullopt;
}

Result<InstallerLaunch> prepare_installer(const InstallRequest& request,
                                          const PackageBytes& package, const fs::path& temp_root) {
    // 1. What the bytes are, and the installer on disk.
    PackageKind kind = detect_package_kind(package.head(8));
    if (kind == PackageKind::invalid)
        return fail("invalid updater binary format");
    auto dir = make_update_directory(temp_root, request.product_name, request.version);
    if (!dir)
        return std::unexpected(dir.error());
    FoundInstaller installer;
    if (kind == PackageKind::zip) {
        if (auto ok = extract_zip(package, *dir); !ok)
            return std::unexpected(ok.error());
        auto found = find_installer(*dir);
        if (!found)
            return fail("binary for the current target not found in the archive");
        installer = std::move(*found);
    } else {
        const char* suffix = kind == PackageKind::nsis ? "-installer.exe" : "-installer.msi";
        installer.path = *dir / (request.product_name + "-" + request.version + suffix);
        installer.type = kind == PackageKind::nsis ? InstallerType::nsis : InstallerType::msi;
        if (auto ok = write_package(package, installer.path); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // 2-4. The command line.
    std::vector<std::string> process_args;
    if (request.launch_args.size() > 1) {
        process_args.assign(request.launch_args.begin() + 1, request.launch_args.end());
    }
    InstallerLaunch launch;
    if (installer.type == InstallerType::nsis) {
        launch.program = installer.path;
        launch.args = nsis_arguments(request.windows.install_mode, process_args,
                                     request.windows.installer_args);
    } else {
        launch.program = msiexec_program(environment_text("SYSTEMROOT"));
        launch.args = msi_arguments(request.windows.install_mode, path_to_utf8(installer.path),
                                    process_args, request.windows.installer_args);
    }
    return launch;
}

}  // namespace qm::updater
