#include "launcher/setup_step.hpp"

#include <windows.h>

#include <filesystem>
#include <optional>

#include "base/semver.hpp"
#include "base/utf8_path.hpp"
#include "installation/files_windows.hpp"
#include "installation/installation.hpp"

namespace qm::launcher {
namespace {

namespace fs = std::filesystem;
using namespace qm::installation;

bool present(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string line_of(const std::optional<std::string>& text, int index) {
    std::string rest = text.value_or("");
    for (int i = 0; i < index; ++i) {
        size_t end = rest.find('\n');
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    return first_line(rest);
}

// The whole program of an in-place installation, as the files lie, and its version: a switch or
// a going back that was left half done is read through its journal, so that the pair kept is
// one version's, never a program beside another version's loader.
struct LegacyPair {
    fs::path program;
    fs::path loader;
    std::string version;
};

std::optional<LegacyPair> legacy_pair(const fs::path& folder, const std::string& stated) {
    fs::path program = folder / path_of(kProgramFile);
    fs::path loader = folder / path_of(kLoaderFile);
    // The launcher has no loader beside it: a loader at the top is the in-place layout's.
    if (!present(program) || !present(loader))
        return std::nullopt;
    auto with = [&](std::string_view name, std::string_view suffix) {
        return folder / path_of(std::string(name) + std::string(suffix));
    };
    LegacyPair pair{
        program, loader,
        first_line(read_small_file(folder / path_of(legacy::kVersionFile)).value_or(""))};
    fs::path rollback = folder / path_of(legacy::kRollbackJournal);
    fs::path journal = folder / path_of(legacy::kSwitchJournal);
    if (present(rollback)) {
        // Going back: the journal's first line is the kept version, whose pair lies beside as
        // *.kept until each is renamed into place.
        pair.version = line_of(read_small_file(rollback), 0);
        if (present(with(kProgramFile, ".kept")))
            pair.program = with(kProgramFile, ".kept");
        if (present(with(kLoaderFile, ".kept")))
            pair.loader = with(kLoaderFile, ".kept");
    } else if (present(journal)) {
        // A switch: until the program is replaced the old pair stands; after it, the new
        // program with its loader, beside or already in place.
        auto text = read_small_file(journal);
        if (present(with(kProgramFile, ".new"))) {
            pair.version = line_of(text, 0);
        } else {
            pair.version = line_of(text, 1);
            if (present(with(kLoaderFile, ".new")))
                pair.loader = with(kLoaderFile, ".new");
        }
    }
    if (!SemVer::parse(pair.version))
        pair.version = stated;
    if (!SemVer::parse(pair.version))
        return std::nullopt;
    return pair;
}

// A version folder is written under another name and renamed once every file of it is on disk.
bool keep_pair(const fs::path& folder, const LegacyPair& pair) {
    fs::path target = folder / path_of(version_folder(pair.version));
    if (present(target / path_of(kProgramFile)) && present(target / path_of(kLoaderFile)))
        return true;
    fs::path partial = target;
    partial += path_of(kPartialSuffix);
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    fs::remove_all(target, ignored);
    if (!CreateDirectoryW(partial.c_str(), nullptr) ||
        !copy_durably(pair.program, partial / path_of(kProgramFile)) ||
        !copy_durably(pair.loader, partial / path_of(kLoaderFile)))
        return false;
    return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// Folders that are neither current nor kept, and unfinished ones, go. One that is still in use
// keeps what cannot be removed until the next setup.
void remove_others(const fs::path& folder, const Record& record) {
    std::error_code error;
    std::wstring prefix = path_of(kVersionFolderPrefix).wstring();
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::wstring name = entry.path().filename().wstring();
        if (!entry.is_directory() || _wcsnicmp(name.c_str(), prefix.c_str(), prefix.size()) != 0)
            continue;
        if (_wcsicmp(name.c_str(), path_of(version_folder(record.current)).c_str()) == 0 ||
            (!record.kept.empty() &&
             _wcsicmp(name.c_str(), path_of(version_folder(record.kept)).c_str()) == 0))
            continue;
        others.push_back(entry.path());
    }
    for (const auto& other : others)
        fs::remove_all(other, error);
}

}  // namespace

int record_installed(const std::vector<std::string>& args) {
    if (args.size() < 5 || !SemVer::parse(args[3]) || (args[4] != "updater" && args[4] != "hand"))
        return kBadArguments;
    const fs::path folder = path_from_utf8(args[2]);
    const std::string version = args[3];
    const InstalledBy by = args[4] == "hand" ? InstalledBy::hand : InstalledBy::updater;
    fs::path written = folder / path_of(version_folder(version));
    if (!present(written / path_of(kProgramFile)) || !present(written / path_of(kLoaderFile)))
        return kVersionIncomplete;

    std::optional<Record> before = load_record(folder);
    if (!before) {
        // The in-place layout: its program is kept whole in a version folder of its own before
        // the record names anything, so that it stays there to go back to.
        if (auto pair = legacy_pair(folder, args.size() > 5 ? args[5] : std::string())) {
            if (pair->version != version) {
                if (!keep_pair(folder, *pair))
                    return kNotWritten;
                before = Record{pair->version, {}, {}, 0, {}};
            }
        }
    }
    Record next = installed(before, version, by);
    if (!store_record(folder, next))
        return kNotWritten;
    remove_others(folder, next);
    return kRecorded;
}

}  // namespace qm::launcher
