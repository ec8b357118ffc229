#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.hpp"
#include "base/utf8_path.hpp"
#include "config/config.hpp"
#include "os/detached.hpp"
#include "os/executable.hpp"
#include "os/user_folders.hpp"
#include "src/start_guard.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kProgram = L"quillmate.exe";
constexpr const wchar_t* kLoader = L"WebView2Loader.dll";
constexpr const wchar_t* kJournal = L"update.journal";
constexpr const wchar_t* kKept = L"previous";
// Held by the setup program while it runs (installer/quillmate.nsi).
constexpr const wchar_t* kSetupMutex = L"Local\\QuillmateSetup";
// MOVEFILE_REPLACE_EXISTING: the name never stops existing; WRITE_THROUGH: the rename is on disk
// before the next step relies on it.
constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

bool present(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool replace(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), kReplace) != 0;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // The files read here are a few lines; a larger one is not ours.
    char buffer[4096];
    in.read(buffer, sizeof buffer);
    text.write(buffer, in.gcount());
    return text.str();
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// Written beside, then renamed over: a start cut short leaves the old records or the new ones.
bool write_text(const fs::path& path, const std::string& text) {
    fs::path temporary = path;
    temporary += L".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        out.flush();
        if (!out)
            return false;
    }
    return replace(temporary, path);
}

std::optional<fs::path> data_folder() {
    auto folder = os::base_directory(os::BaseDirectory::app_local_data, config::kIdentifier);
    if (!folder)
        return std::nullopt;
    return path_from_utf8(*folder);
}

std::optional<fs::path> records_file() {
    auto folder = data_folder();
    if (!folder)
        return std::nullopt;
    return *folder / L"start-records.txt";
}

StartRecords load_records() {
    auto file = records_file();
    auto text = file ? read_text(*file) : std::nullopt;
    return text ? parse_start_records(*text) : StartRecords{};
}

bool store_records(const StartRecords& records) {
    auto file = records_file();
    if (!file)
        return false;
    std::error_code ignored;
    fs::create_directories(file->parent_path(), ignored);
    return write_text(*file, format_start_records(records));
}

std::string local_time() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

// Where a support person looks: the setup program's log beside the program (UTF-16 with a byte
// order mark, as the setup program writes it), the program's error log, and standard error.
void tell(const fs::path& folder, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (auto wide = utf8_to_utf16(line)) {
        fs::path log = folder / L"install.log";
        bool fresh = !present(log);
        std::ofstream out(log, std::ios::binary | std::ios::app);
        if (fresh)
            out.write("\xff\xfe", 2);
        std::u16string text = *wide + u"\r\n";
        out.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size() * sizeof(char16_t)));
    }
    if (auto logs = os::base_directory(os::BaseDirectory::app_log, config::kIdentifier)) {
        std::error_code ignored;
        fs::path folder_path = path_from_utf8(*logs);
        fs::create_directories(folder_path, ignored);
        std::ofstream out(folder_path / L"error.log", std::ios::binary | std::ios::app);
        out << local_time() << " " << line << "\n";
    }
}

// Completes or undoes what a setup program left half done.
void recover_switch(const fs::path& folder, std::string_view version) {
    HANDLE setup = OpenMutexW(SYNCHRONIZE, FALSE, kSetupMutex);
    SwitchState state;
    state.setup_running = setup != nullptr;
    if (setup)
        CloseHandle(setup);
    fs::path journal = folder / kJournal;
    fs::path program_new = folder / (std::wstring(kProgram) + L".new");
    fs::path loader_new = folder / (std::wstring(kLoader) + L".new");
    state.journal = present(journal);
    state.program_new = present(program_new);
    state.loader_new = present(loader_new);
    switch (plan_switch_recovery(state)) {
        case SwitchRecovery::none:
            break;
        case SwitchRecovery::discard:
            DeleteFileW(program_new.c_str());
            DeleteFileW(loader_new.c_str());
            break;
        case SwitchRecovery::undo: {
            // The journal goes last: until then the next start or setup sees the same state.
            DeleteFileW(program_new.c_str());
            DeleteFileW(loader_new.c_str());
            fs::path kept = folder / kKept;
            // A kept version whose copy never finished is no version to go back to, and one
            // that finished is a copy of the pair still installed.
            std::string from = first_line(read_text(journal).value_or(""));
            auto kept_text = read_text(kept / L"version");
            if (!kept_text || first_line(*kept_text) == from) {
                DeleteFileW((kept / L"version").c_str());
                DeleteFileW((kept / kProgram).c_str());
                DeleteFileW((kept / kLoader).c_str());
            }
            DeleteFileW(journal.c_str());
            tell(folder, "Quillmate " + std::string(version) +
                             ": an update that ended before it replaced this program was "
                             "undone; the next update installs it again");
            break;
        }
        case SwitchRecovery::complete: {
            if (state.loader_new && !replace(loader_new, folder / kLoader)) {
                tell(folder, "Quillmate " + std::string(version) +
                                 ": the interrupted update could not replace " +
                                 "WebView2Loader.dll (" + std::to_string(GetLastError()) + ")");
                break;
            }
            // The journal's second line is the version now installed; the next setup reads it
            // as the version it replaces, as the setup itself would have left it.
            auto lines = read_text(journal).value_or("");
            size_t second = lines.find('\n');
            std::string installed =
                second == std::string::npos ? std::string() : first_line(lines.substr(second + 1));
            if (!installed.empty())
                (void)write_text(folder / L"version", installed + "\r\n");
            DeleteFileW(journal.c_str());
            tell(folder, "Quillmate " + std::string(version) +
                             ": completed an update that a setup program had left unfinished");
            break;
        }
    }
}

std::optional<std::string> kept_version(const fs::path& folder) {
    fs::path kept = folder / kKept;
    if (!present(kept / kProgram) || !present(kept / kLoader))
        return std::nullopt;
    auto text = read_text(kept / L"version");
    if (!text)
        return std::nullopt;
    return utf8_lossy(first_line(*text));
}

// The kept pair takes the place of the running one: the loader first (a copy: the kept
// version stays whole until its program has moved), then the program. The running program's
// file cannot be replaced while it runs, only renamed: it steps aside as quillmate.exe.failed,
// and the kept program is renamed in after it.
bool roll_back(const fs::path& folder) {
    fs::path kept = folder / kKept;
    fs::path loader_copy = folder / (std::wstring(kLoader) + L".new");
    if (!CopyFileW((kept / kLoader).c_str(), loader_copy.c_str(), FALSE) ||
        !replace(loader_copy, folder / kLoader))
        return false;
    fs::path program = folder / kProgram;
    fs::path failed = folder / (std::wstring(kProgram) + L".failed");
    if (!replace(program, failed))
        return false;
    if (!replace(kept / kProgram, program)) {
        // Put the entry point back rather than leave none.
        replace(failed, program);
        return false;
    }
    // The kept version is the installed one now; there is none left to go back to.
    replace(kept / L"version", folder / L"version");
    DeleteFileW((kept / kLoader).c_str());
    RemoveDirectoryW(kept.c_str());
    return true;
}

}  // namespace

bool guard_start(const std::vector<std::string>& args, std::string_view version) {
    auto own = os::executable_path();
    if (!own)
        return false;
    fs::path folder = own->parent_path();
    // Only the installed program's own name: a copy elsewhere (a test, a probe) has no
    // installation around it.
    if (_wcsicmp(own->filename().c_str(), kProgram) != 0)
        return false;
    recover_switch(folder, version);
    // What a rollback left behind; it ran once, and never again.
    DeleteFileW((folder / (std::wstring(kProgram) + L".failed")).c_str());

    auto kept = kept_version(folder);
    StartRecords records = load_records();
    auto plan = plan_start(records, version, kept ? KeptVersion::present : KeptVersion::absent);
    if (plan.write)
        (void)store_records(*plan.write);
    if (plan.verdict == StartVerdict::run)
        return false;

    std::string from = "Quillmate " + std::string(version);
    // Stored first: a rollback cut short is done again at the next start, and the version
    // stays refused whatever happens to the files.
    (void)store_records(rolled_back(records, version));
    if (!roll_back(folder)) {
        tell(folder, from + " did not reach its first page in " +
                         std::to_string(records.unfinished) +
                         " starts, but going back to the kept version " + *kept + " failed (" +
                         std::to_string(GetLastError()) + "); " + from + " keeps running");
        return false;
    }
    tell(folder, from + " did not reach its first page in " + std::to_string(records.unfinished) +
                     " starts: went back to the kept version " + *kept +
                     ", which is started in its place. The automatic update will not install " +
                     std::string(version) + " again, only a newer version.");
    std::vector<std::string> forwarded(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    if (auto started = os::start_detached(folder / kProgram, forwarded); !started)
        tell(folder, "Quillmate " + *kept + " could not be started: " + started.error().message);
    return true;
}

void note_first_page(std::string_view version) {
    if (auto next = first_page_reached(load_records(), version))
        (void)store_records(*next);
}

StartRecords read_start_records() {
    return load_records();
}

}  // namespace qm::app
