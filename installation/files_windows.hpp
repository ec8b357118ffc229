#pragma once
// The installation's files on Windows: the record read and replaced in one step written through
// to disk, copies that are on disk before anything relies on them, and install.log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installation/installation.hpp"

namespace qm::installation {

[[nodiscard]] std::filesystem::path path_of(std::string_view name);

// The installation folder around a program that runs from one of its version folders; none for
// a program anywhere else.
[[nodiscard]] std::optional<std::filesystem::path> installation_around(
    const std::filesystem::path& program);

[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path);
[[nodiscard]] std::optional<Record> load_record(const std::filesystem::path& folder);

// Written beside as <name>.tmp, flushed, then renamed over the file with MoveFileEx
// (REPLACE_EXISTING | WRITE_THROUGH): a power cut leaves the old text or the new, whole.
[[nodiscard]] bool write_through(const std::filesystem::path& path, std::string_view text);
[[nodiscard]] bool store_record(const std::filesystem::path& folder, const Record& record);

// What a setup program or a going back left in the file system cache reaches the disk.
[[nodiscard]] bool flush_file(const std::filesystem::path& path);
[[nodiscard]] bool copy_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// A line in install.log (UTF-16 with a byte order mark, as the setup program writes it).
void append_install_log(const std::filesystem::path& folder, std::string_view line);

}  // namespace qm::installation
