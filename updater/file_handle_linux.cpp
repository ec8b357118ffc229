#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "updater/file_handle.hpp"

namespace qm::updater {
namespace {

Error errno_error() {
    return Error{std::error_code(errno, std::generic_category()).message()};
}

}  // namespace

Result<FileHandle> FileHandle::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(errno_error());
    return FileHandle(fd);
}

Result<FileHandle> FileHandle::open_locked(const std::filesystem::path& path) {
    // Linux has no share modes; the held descriptor at least reads the file that was written,
    // and a link put in its place is not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_error());
    return FileHandle(fd);
}

Result<void> FileHandle::write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(errno_error());
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<size_t> FileHandle::read_at(uint64_t offset, std::span<unsigned char> buffer) const {
    size_t total = 0;
    while (total < buffer.size()) {
        ssize_t n = ::pread(static_cast<int>(m_handle), buffer.data() + total,
                            buffer.size() - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_error());
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

Result<void> FileHandle::finish_writing() {
    int fd = static_cast<int>(m_handle);
    m_handle = kNone;
    if (::close(fd) != 0)
        return std::unexpected(errno_error());
    return {};
}

void FileHandle::close() {
    if (m_handle != kNone)
        ::close(static_cast<int>(m_handle));
    m_handle = kNone;
}

}  // namespace qm::updater
