/*
 * Finds the installation around the running program, reads and replaces its record, and carries
 * the program's side of a judged start. Everything about the running program starts from its own
 * path: installation_around turns that into a folder, load_record reads the record there, and each
 * step passes on an empty result when there is no installation. Writing goes through a flushed
 * temporary file, so readers take no lock. take_launch_signals must run before the two signal
 * functions, which do nothing until it has stored both handles.
 */
#include <windows.h>

#include <fstream>

#include "base/text.hpp"
#include "base/utf8_path.hpp"
#include "installation/files_windows.hpp"
#include "installation/installation.hpp"
#include "os/executable.hpp"

namespace qm::installation {

namespace fs = std::filesystem;

fs::path path_of(std::string_view name) {
    return path_from_utf8(std::string(name));
}

// Goes by the path and the record's presence: <folder>\app-1.2.0\quillmate.exe gives <folder> if
// installation.record is there. The prefix is compared without regard to case, as Windows file
// names are, and a bare "app-" does not count.
std::optional<fs::path> installation_around(const fs::path& program) {
    fs::path version_dir = program.parent_path();
    std::wstring name = version_dir.filename().wstring();
    std::wstring prefix = path_of(kVersionFolderPrefix).wstring();
    if (name.size() <= prefix.size() || _wcsnicmp(name.c_str(), prefix.c_str(), prefix.size()) != 0)
        return std::nullopt;
    fs::path folder = version_dir.parent_path();
    if (GetFileAttributesW((folder / path_of(kRecordFile)).c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    return folder;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The files read here are a few lines; a larger one is not ours.
    char buffer[4096];
    in.read(buffer, sizeof buffer);
    return std::string(buffer, static_cast<size_t>(in.gcount()));
}

// None both when the file cannot be opened and when it names no valid current version; callers
// cannot tell the two apart.
std::optional<Record> load_record(const fs::path& folder) {
    auto text = read_small_file(folder / path_of(kRecordFile));
    return text ? parse_record(*text) : std::nullopt;
}

bool flush_file(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access, though nothing is written here.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

bool write_through(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    temporary += L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
    // Closed before the rename: the handle shares nothing, so the move would fail while it is
    // open.
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool store_record(const fs::path& folder, const Record& record) {
    return write_through(folder / path_of(kRecordFile), format_record(record));
}

bool copy_durably(const fs::path& from, const fs::path& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) && flush_file(to);
}

void append_install_log(const fs::path& folder, std::string_view line) {
    auto wide = utf8_to_utf16(line);
    if (!wide)
        return;
    fs::path log = folder / path_of(kLogFile);
    // Asked before the stream opens, because opening creates the file and the byte order mark
    // belongs only at its very start.
    bool fresh = GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES;
    std::ofstream out(log, std::ios::binary | std::ios::app);
    if (fresh)
        out.write("\xff\xfe", 2);
    std::u16string text = *wide + u"\r\n";
    out.write(reinterpret_cast<const char*>(text.data()),
              static_cast<std::streamsize>(text.size() * sizeof(char16_t)));
}

namespace {
// Set once, before any other thread runs; read from any.
HANDLE g_first_document = nullptr;
HANDLE g_orderly_end = nullptr;

// Decimal digits only: "412" builds up as 4, 41, 412. Empty text gives null, which the caller
// turns down like any other bad handle.
HANDLE handle_from(std::wstring_view text) {
    uintptr_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return nullptr;
        value = value * 10 + static_cast<uintptr_t>(c - L'0');
    }
    return reinterpret_cast<HANDLE>(value);
}
}  // namespace

void take_launch_signals() {
    std::wstring name = path_of(kSignalsVariable).wstring();
    wchar_t value[64];
    DWORD length = GetEnvironmentVariableW(name.c_str(), value, std::size(value));
    // Removed before the value is checked, so that even a malformed one is not passed on to child
    // processes.
    SetEnvironmentVariableW(name.c_str(), nullptr);
    // Zero means unset or empty; a value that does not fit returns the size it needs, which is at
    // least the buffer's.
    if (length == 0 || length >= std::size(value))
        return;
    std::wstring_view text(value, length);
    size_t comma = text.find(L',');
    if (comma == std::wstring_view::npos)
        return;
    HANDLE first = handle_from(text.substr(0, comma));
    HANDLE end = handle_from(text.substr(comma + 1));
    // The launcher clears the variable for a start it does not judge; a handle this process
    // does not have is not taken.
    for (HANDLE handle : {first, end}) {
        // A wait of zero only probes the handle. The launcher's events are manual-reset, so
        // probing does not use up a signal.
        if (!handle || WaitForSingleObject(handle, 0) == WAIT_FAILED)
            return;
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    // Stored only after both handles passed, so a start has both signals or neither.
    g_first_document = first;
    g_orderly_end = end;
}

void signal_first_document() {
    if (g_first_document)
        SetEvent(g_first_document);
}

void signal_orderly_end() {
    if (g_orderly_end)
        SetEvent(g_orderly_end);
}

// Read from disk on every call, so a record replaced while the program runs is seen.
std::optional<Record> read_record() {
    auto own = os::executable_path();
    if (!own)
        return std::nullopt;
    auto folder = installation_around(*own);
    return folder ? load_record(*folder) : std::nullopt;
}

std::optional<std::string> launcher_path() {
    auto own = os::executable_path();
    auto folder = own ? installation_around(*own) : std::nullopt;
    if (!folder)
        return std::nullopt;
    return path_to_utf8(*folder / path_of(kLauncherFile));
}

// With 1.4.0 refused, 1.3.9 and 1.4.0 give true and 1.5.0 gives false.
bool is_refused(std::string_view offered) {
    auto record = read_record();
    return record && is_refused(offered, *record);
}

}  // namespace qm::installation
