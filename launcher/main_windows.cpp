// The launcher: what the Start menu entry, the uninstall entry, the URL scheme and the taskbar
// point at. It has no web view and changes rarely. It reads the installation's record, starts
// the current version's program from its folder with the arguments it was given, and, while
// that version is on trial, watches the start and judges it (installation/installation.hpp):
// after two failed starts the kept version is current again and is started in its place.
//
// Started by a setup program as `--record-installed <folder> <version> updater|hand` (from the
// setup's own temporary folder), it names a version that the setup has written whole current
// instead, converting an installation of the in-place layout first (launcher/setup_step.cpp).
#include <windows.h>
// The process's taskbar identity lives in shobjidl.h, CommandLineToArgvW in shellapi.h.
#include <shellapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8_path.hpp"
#include "config/config.hpp"
#include "installation/files_windows.hpp"
#include "installation/installation.hpp"
#include "launcher/setup_step.hpp"
#include "os/user_folders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::installation;

std::wstring wide(std::string_view text) {
    return path_of(text).wstring();
}

// Handles closed when they go.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Held while the record is read and replaced: two launchers started at once each count what
// they saw, one after the other.
struct RecordLock {
    Handle mutex{CreateMutexW(nullptr, FALSE, wide(kRecordMutex).c_str())};
    RecordLock() {
        if (mutex.h)
            WaitForSingleObject(mutex.h, 10000);
    }
    ~RecordLock() {
        if (mutex.h)
            ReleaseMutex(mutex.h);
    }
};

bool setup_running() {
    HANDLE setup = OpenMutexW(SYNCHRONIZE, FALSE, wide(kSetupMutex).c_str());
    if (!setup)
        return false;
    CloseHandle(setup);
    return true;
}

std::string local_time() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

// Where a support person looks: install.log beside the launcher, the program's error log in
// its data folder, and standard error.
void tell(const fs::path& folder, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    append_install_log(folder, local_time() + " " + line);
    if (auto logs =
            qm::os::base_directory(qm::os::BaseDirectory::app_log, qm::config::kIdentifier)) {
        std::error_code ignored;
        fs::path logs_path = qm::path_from_utf8(*logs);
        fs::create_directories(logs_path, ignored);
        std::ofstream out(logs_path / L"error.log", std::ios::binary | std::ios::app);
        out << local_time() << " " << line << "\n";
    }
}

// A kept version of the in-place layout reads its refusals from its own start records in the
// data folder: the refusal goes there too, so that it leaves the failed release alone.
void refuse_for_older_versions(const std::string& version) {
    auto data =
        qm::os::base_directory(qm::os::BaseDirectory::app_local_data, qm::config::kIdentifier);
    if (!data)
        return;
    fs::path folder = qm::path_from_utf8(*data);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    (void)write_through(folder / path_of(legacy::kStartRecordsFile), "refused " + version + "\n");
}

fs::path program_of(const fs::path& folder, const std::string& version) {
    return folder / path_of(version_folder(version)) / path_of(kProgramFile);
}

struct Started {
    Handle process;
    DWORD error = 0;
};

// The program started with the launcher's own arguments as they stand. `signals`, when given,
// are the two events the program is handed through the environment, and the only handles it
// inherits.
Started start(const fs::path& program, std::u16string_view arguments, HANDLE* signals) {
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty())
        command_line += L" " + std::wstring(arguments.begin(), arguments.end());
    std::wstring variable = wide(kSignalsVariable);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes;
    DWORD flags = 0;
    if (signals) {
        std::wstring value = std::to_wstring(reinterpret_cast<uintptr_t>(signals[0])) + L"," +
                             std::to_wstring(reinterpret_cast<uintptr_t>(signals[1]));
        SetEnvironmentVariableW(variable.c_str(), value.c_str());
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, signals,
                                      2 * sizeof(HANDLE), nullptr, nullptr)) {
            startup.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    } else {
        // Inherited from whatever started the launcher, the variable would name handles the
        // program does not have.
        SetEnvironmentVariableW(variable.c_str(), nullptr);
    }
    PROCESS_INFORMATION info{};
    std::wstring folder = program.parent_path().wstring();
    Started started;
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       signals ? TRUE : FALSE, flags, nullptr, folder.c_str(), &startup.StartupInfo,
                       &info)) {
        CloseHandle(info.hThread);
        started.process.h = info.hProcess;
    } else {
        started.error = GetLastError();
    }
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    SetEnvironmentVariableW(variable.c_str(), nullptr);
    return started;
}

std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string why(StartOutcome outcome, DWORD detail) {
    switch (outcome) {
        case StartOutcome::not_created:
            return "could not be started (error " + std::to_string(detail) + ")";
        case StartOutcome::ended_before_document:
            return "ended before its first page (status " + hex(detail) + ")";
        case StartOutcome::ended_after_document:
            return "ended within a minute of its first page (status " + hex(detail) + ")";
        case StartOutcome::no_first_document:
            return "showed no first page within " + std::to_string(kFirstDocumentLimitSeconds) +
                   " s and was ended";
        case StartOutcome::orderly_before_document:
        case StartOutcome::passed:
            break;
    }
    return {};
}

// Whether a visible top-level window of the process answers a message within a few seconds.
bool window_answers(DWORD pid) {
    struct Search {
        DWORD pid;
        bool answers = false;
    } search{pid};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != search->pid || !IsWindowVisible(window))
                return TRUE;
            DWORD_PTR result = 0;
            if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 5000,
                                    &result))
                search->answers = true;
            return search->answers ? FALSE : TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.answers;
}

// One judged start: the program is watched until it has shown its first document and run a
// minute after it, or has ended, or has shown nothing within the limit.
std::pair<StartOutcome, DWORD> watch(const fs::path& program, std::u16string_view arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle first_document{CreateEventW(&inheritable, TRUE, FALSE, nullptr)};
    Handle orderly_end{CreateEventW(&inheritable, TRUE, FALSE, nullptr)};
    if (!first_document.h || !orderly_end.h)
        return {StartOutcome::passed, 0};  // nothing to judge by: the start is not counted
    HANDLE signals[2] = {first_document.h, orderly_end.h};
    Started started = start(program, arguments, signals);
    Observed observed;
    if (!started.process.h) {
        observed.created = false;
        return {outcome_of(observed), started.error};
    }
    HANDLE first_wait[2] = {started.process.h, first_document.h};
    DWORD got = WaitForMultipleObjects(2, first_wait, FALSE, kFirstDocumentLimitSeconds * 1000);
    // A first page that is slow to come (a network that swallows every packet fails only after
    // minutes) is no fault of the release while its window answers; one that does not answer,
    // or no window at all, is a hung first window.
    while (got == WAIT_TIMEOUT && window_answers(GetProcessId(started.process.h)))
        got = WaitForMultipleObjects(2, first_wait, FALSE, kFirstDocumentLimitSeconds * 1000);
    // An end and the first document at once: the document counts, as the program saw it first.
    observed.first_document = WaitForSingleObject(first_document.h, 0) == WAIT_OBJECT_0;
    if (observed.first_document)
        observed.ended = WaitForSingleObject(started.process.h,
                                             kRunAfterFirstDocumentSeconds * 1000) == WAIT_OBJECT_0;
    else
        observed.ended = got == WAIT_OBJECT_0;
    observed.orderly = WaitForSingleObject(orderly_end.h, 0) == WAIT_OBJECT_0;
    // A session that is ending ends its programs: that is no fault of theirs.
    if (observed.ended && !observed.orderly && GetSystemMetrics(SM_SHUTTINGDOWN))
        observed.orderly = true;
    DWORD status = 0;
    if (observed.ended)
        GetExitCodeProcess(started.process.h, &status);
    StartOutcome outcome = outcome_of(observed);
    if (outcome == StartOutcome::no_first_document) {
        // A window that never shows a page holds the version's files and shows the user nothing.
        TerminateProcess(started.process.h, 1);
        WaitForSingleObject(started.process.h, 5000);
    }
    return {outcome, status};
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

int launch(const fs::path& folder, std::u16string_view arguments) {
    std::optional<Record> record;
    {
        RecordLock lock;
        record = load_record(folder);
    }
    if (!record) {
        tell(folder, "Quillmate could not be started: " + std::string(kRecordFile) +
                         " names no version in " + qm::path_to_utf8(folder));
        return 1;
    }
    // A setup program that is running owns the record; starts are judged again once it is done.
    if (!judged(*record) || setup_running()) {
        Started started = start(program_of(folder, record->current), arguments, nullptr);
        if (started.process.h)
            return 0;
        tell(folder, "Quillmate " + record->current + " could not be started (error " +
                         std::to_string(started.error) + ")");
        // The kept version is whole and proven: better than nothing, with the record unchanged.
        if (!record->kept.empty() &&
            start(program_of(folder, record->kept), arguments, nullptr).process.h) {
            tell(folder, "Started the kept version " + record->kept + " instead");
            return 0;
        }
        return 1;
    }

    const std::string trial = record->current;
    auto [outcome, detail] = watch(program_of(folder, trial), arguments);
    Judgement judgement;
    {
        RecordLock lock;
        // Judged against the record as it is now: another start may have counted meanwhile.
        auto now = load_record(folder);
        if (!now || now->current != trial || setup_running())
            return 0;
        judgement = judge(*now, outcome);
        if (judgement.write && !store_record(folder, *judgement.write)) {
            tell(folder, "Quillmate could not write " + std::string(kRecordFile) + " (error " +
                             std::to_string(GetLastError()) + ")");
            return 1;
        }
    }
    if (!is_failure(outcome))
        return 0;
    if (!judgement.went_back) {
        tell(folder, "Quillmate " + trial + " " + why(outcome, detail) + ": failed start " +
                         std::to_string(judgement.write ? judgement.write->failed : 0) + " of " +
                         std::to_string(kFailedStartsBeforeGoingBack));
        return 1;
    }
    const Record& now = *judgement.write;
    refuse_for_older_versions(trial);
    tell(folder, "Quillmate " + trial + " " + why(outcome, detail) + ", and failed " +
                     std::to_string(kFailedStartsBeforeGoingBack) +
                     " starts: went back to the kept version " + now.current +
                     ", which is started in its place. The automatic update will not install " +
                     trial + " again, only a newer version.");
    // What is neither current nor kept goes; a process of it that is still ending keeps its
    // folder until the next setup.
    remove_folder(folder / path_of(version_folder(trial)));
    Started started = start(program_of(folder, now.current), arguments, nullptr);
    if (!started.process.h) {
        tell(folder, "Quillmate " + now.current + " could not be started (error " +
                         std::to_string(started.error) + ")");
        return 1;
    }
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The taskbar groups by this identity, the same as the program's and the shortcut's.
    if (auto id = qm::utf8_to_utf16(qm::config::kIdentifier))
        SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<const wchar_t*>(id->c_str()));
    const wchar_t* raw = GetCommandLineW();
    std::u16string_view command_line(reinterpret_cast<const char16_t*>(raw));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(raw, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    LocalFree(argv);
    if (args.size() >= 2 && args[1] == qm::launcher::kRecordInstalledOption)
        return qm::launcher::record_installed(args);

    wchar_t own[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    if (length == 0 || length >= std::size(own))
        return 1;
    return launch(fs::path(own).parent_path(), arguments_after_program(command_line));
}
