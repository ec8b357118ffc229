#include <windows.h>

#include <system_error>

#include "updater/file_handle.hpp"

namespace qm::updater {
namespace {

Error last_error() {
    return Error{
        std::error_code(static_cast<int>(GetLastError()), std::system_category()).message()};
}

HANDLE native(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Result<FileHandle> FileHandle::create_new(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    return FileHandle(reinterpret_cast<intptr_t>(h));
}

Result<FileHandle> FileHandle::open_locked(const std::filesystem::path& path) {
    // Read sharing only: the installer's own start reads the file, but no one can change,
    // rename or delete it between the check of its signature and that start.
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    FileHandle file(reinterpret_cast<intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return std::unexpected(last_error());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return fail("the update package was replaced by a link");
    return file;
}

Result<void> FileHandle::write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        DWORD part =
            bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(native(m_handle), bytes.data(), part, &written, nullptr) || written == 0)
            return std::unexpected(last_error());
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<size_t> FileHandle::read_at(uint64_t offset, std::span<unsigned char> buffer) const {
    size_t total = 0;
    while (total < buffer.size()) {
        size_t left = buffer.size() - total;
        DWORD part = left > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(left);
        OVERLAPPED at{};
        uint64_t position = offset + total;
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD read = 0;
        if (!ReadFile(native(m_handle), buffer.data() + total, part, &read, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return std::unexpected(last_error());
        }
        if (read == 0)
            break;
        total += read;
    }
    return total;
}

Result<void> FileHandle::finish_writing() {
    HANDLE h = native(m_handle);
    m_handle = kNone;
    if (!CloseHandle(h))
        return std::unexpected(last_error());
    return {};
}

void FileHandle::close() {
    if (m_handle != kNone)
        CloseHandle(native(m_handle));
    m_handle = kNone;
}

}  // namespace qm::updater
