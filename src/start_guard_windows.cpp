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
// Returns whether a setup program is running now (it owns the folder then).
bool recover_switch(const fs::path& folder, std::string_view version) {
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
    return state.setup_running;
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

constexpr const wchar_t* kRollbackJournal = L"rollback.journal";
constexpr const wchar_t* kHelper = L"quillmate-rollback.exe";
// How long the helper waits for the failing program to end and let go of its file, as the setup
// program waits for the program it replaces.
constexpr DWORD kHelperWaitMs = 10000;

fs::path beside(const fs::path& folder, const wchar_t* name, const wchar_t* suffix) {
    return folder / (std::wstring(name) + suffix);
}

// A copy that is on disk before the journal that vouches for it.
bool copy_durably(const fs::path& from, const fs::path& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
        return false;
    HANDLE file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

// Deleting a program that may still be ending (a helper that has just started the kept one).
void delete_when_free(const fs::path& path, DWORD wait_ms) {
    for (DWORD waited = 0; present(path) && !DeleteFileW(path.c_str()) && waited < wait_ms;
         waited += 100)
        Sleep(100);
}

void step(RollbackStep at_step, std::string_view name) {
    if (at_step)
        at_step(name);
}

std::string went_back_text(std::string_view failed, int starts, const std::string& kept) {
    return "Quillmate " + std::string(failed) + " did not reach its first page in " +
           std::to_string(starts) + " starts: went back to the kept version " + kept +
           ", which is started in its place. The automatic update will not install " +
           std::string(failed) + " again, only a newer version.";
}

// The failing program's part: the kept pair and itself copied beside, then the journal. The
// kept version stays as it is; nothing installed is touched.
bool prepare_rollback(const fs::path& folder, const fs::path& own, std::string_view version,
                      const std::string& kept, RollbackStep at_step) {
    fs::path previous = folder / kKept;
    if (!copy_durably(previous / kProgram, beside(folder, kProgram, L".kept")) ||
        !copy_durably(previous / kLoader, beside(folder, kLoader, L".kept")))
        return false;
    step(at_step, "kept-copied");
    if (!copy_durably(own, folder / kHelper))
        return false;
    step(at_step, "helper-copied");
    // The kept version, then the failed one.
    if (!write_text(folder / kRollbackJournal, kept + "\r\n" + std::string(version) + "\r\n"))
        return false;
    step(at_step, "journal-written");
    return true;
}

// Everything after the copies are complete: the loader, then the program, each replaced by one
// rename (the program only once the failing process has let go of it), then the version file,
// the kept folder and the journal. Done again from the start of the next program when cut
// short: each step finds what the one before left.
bool finish_rollback(const fs::path& folder, RollbackStep at_step) {
    fs::path loader_kept = beside(folder, kLoader, L".kept");
    fs::path program_kept = beside(folder, kProgram, L".kept");
    if (present(loader_kept)) {
        if (!replace(loader_kept, folder / kLoader))
            return false;
        step(at_step, "loader-switched");
    }
    if (present(program_kept)) {
        DWORD waited = 0;
        while (!replace(program_kept, folder / kProgram)) {
            if (waited >= kHelperWaitMs)
                return false;
            Sleep(100);
            waited += 100;
        }
        step(at_step, "program-switched");
    }
    fs::path previous = folder / kKept;
    // The kept version is the installed one now; there is none left to go back to.
    if (present(previous / L"version"))
        (void)replace(previous / L"version", folder / L"version");
    step(at_step, "version-written");
    DeleteFileW((previous / kProgram).c_str());
    DeleteFileW((previous / kLoader).c_str());
    RemoveDirectoryW(previous.c_str());
    step(at_step, "kept-removed");
    return true;
}

// The journal's lines: the kept version and the failed one.
std::pair<std::string, std::string> rollback_versions(const fs::path& folder) {
    std::string text = read_text(folder / kRollbackJournal).value_or("");
    size_t second = text.find('\n');
    std::string failed =
        second == std::string::npos ? std::string() : first_line(text.substr(second + 1));
    return {utf8_lossy(first_line(text)), utf8_lossy(failed)};
}

// Said before the journal goes: a rollback cut short between the two says it twice rather than
// never.
void end_rollback(const fs::path& folder, RollbackStep at_step) {
    auto [kept, failed] = rollback_versions(folder);
    tell(folder, went_back_text(failed, load_records().unfinished, kept));
    DeleteFileW((folder / kRollbackJournal).c_str());
    step(at_step, "journal-removed");
}

// The helper's whole run: it ends without starting anything when there is no rollback to finish
// (started by hand, or a second time).
void run_helper(const fs::path& folder, const std::vector<std::string>& args,
                RollbackStep at_step) {
    if (!present(folder / kRollbackJournal) || !present(beside(folder, kProgram, L".kept")))
        return;
    if (!finish_rollback(folder, at_step)) {
        tell(folder,
             "Quillmate: going back to the kept version could not replace the installed "
             "files (error " +
                 std::to_string(GetLastError()) + "); the next start tries again");
        return;
    }
    end_rollback(folder, at_step);
    std::vector<std::string> forwarded(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    if (auto started = os::start_detached(folder / kProgram, forwarded); !started)
        tell(folder, "Quillmate could not be started: " + started.error().message);
}

// A rollback left half done by an earlier start, settled before the start records are read.
void recover_rollback(const fs::path& folder, RollbackStep at_step) {
    RollbackState state;
    state.journal = present(folder / kRollbackJournal);
    state.program_kept = present(beside(folder, kProgram, L".kept"));
    state.loader_kept = present(beside(folder, kLoader, L".kept"));
    state.helper = present(folder / kHelper);
    switch (plan_rollback_recovery(state)) {
        case RollbackRecovery::none:
            break;
        case RollbackRecovery::discard:
            // The journal first: without it the copies vouch for nothing.
            DeleteFileW((folder / kRollbackJournal).c_str());
            DeleteFileW(beside(folder, kProgram, L".kept").c_str());
            DeleteFileW(beside(folder, kLoader, L".kept").c_str());
            // A helper that has just started this program may take a moment to end.
            delete_when_free(folder / kHelper, 2000);
            break;
        case RollbackRecovery::finish:
            if (finish_rollback(folder, at_step))
                end_rollback(folder, at_step);
            delete_when_free(folder / kHelper, 2000);
            break;
    }
}

}  // namespace

bool guard_start(const std::vector<std::string>& args, std::string_view version,
                 RollbackStep at_step) {
    auto own = os::executable_path();
    if (!own)
        return false;
    fs::path folder = own->parent_path();
    // The helper is known by its name alone: no argument can make the program act as one.
    if (_wcsicmp(own->filename().c_str(), kHelper) == 0) {
        run_helper(folder, args, at_step);
        return true;
    }
    // Only the installed program's own name: a copy elsewhere (a test, a probe) has no
    // installation around it.
    if (_wcsicmp(own->filename().c_str(), kProgram) != 0)
        return false;
    bool setup_running = recover_switch(folder, version);
    if (!setup_running)
        recover_rollback(folder, at_step);

    auto kept = kept_version(folder);
    StartRecords records = load_records();
    auto plan = plan_start(records, version, kept ? KeptVersion::present : KeptVersion::absent);
    if (plan.write)
        (void)store_records(*plan.write);
    if (plan.verdict == StartVerdict::run)
        return false;

    // Stored first: a rollback cut short is done again at the next start, and the version
    // stays refused whatever happens to the files.
    (void)store_records(rolled_back(records, version));
    step(at_step, "records-stored");
    std::vector<std::string> forwarded(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    Result<void> started = fail("");
    if (prepare_rollback(folder, *own, version, *kept, at_step))
        started = os::start_detached(folder / kHelper, forwarded);
    if (!started) {
        std::string why = started.error().message.empty()
                              ? "error " + std::to_string(GetLastError())
                              : started.error().message;
        tell(folder, "Quillmate " + std::string(version) + " did not reach its first page in " +
                         std::to_string(records.unfinished) +
                         " starts, but going back to the kept version " + *kept + " failed (" +
                         why + "); Quillmate " + std::string(version) + " keeps running");
        return false;
    }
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
