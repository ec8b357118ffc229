#pragma once
// One open file of the update folder, with the sharing rules a package needs; each system's
// handle lives in its own file (file_handle_<os>.cpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.hpp"

namespace qm::updater {

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(FileHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = kNone; }
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            m_handle = other.m_handle;
            other.m_handle = kNone;
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    // A new file for writing; fails if anything already has the name, a link included. Nobody
    // else may open it while it is written (Windows).
    [[nodiscard]] static Result<FileHandle> create_new(const std::filesystem::path& path);
    // Read-only. Others may read it (and so start it), but while this handle is open nobody may
    // write, rename or delete it (Windows). A link in the file's place is refused.
    [[nodiscard]] static Result<FileHandle> open_locked(const std::filesystem::path& path);

    [[nodiscard]] Result<void> write(std::span<const unsigned char> bytes);
    // Up to `buffer.size()` bytes from `offset`; fewer only at the end of the file.
    [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<unsigned char> buffer) const;
    // Written bytes reach the disk's cache in full; errors of a delayed write show here.
    [[nodiscard]] Result<void> finish_writing();
    [[nodiscard]] bool is_open() const { return m_handle != kNone; }
    void close();

private:
    static constexpr intptr_t kNone = -1;
    explicit FileHandle(intptr_t handle) : m_handle(handle) {}
    intptr_t m_handle = kNone;
};

}  // namespace qm::updater
