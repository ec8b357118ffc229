#pragma once
// Unpacking an update archive.
#include <filesystem>
#include <span>

#include "base/result.hpp"
#include "updater/file_handle.hpp"
#include "updater/package_file.hpp"

namespace qm::updater {

// Extracts every entry below `directory`. An archive with an entry that could land outside it
// (absolute names, drive or UNC prefixes, ".."), with a symbolic link or other special entry,
// or with a control character in a name is refused before anything is written. The package is
// read through its own open handle.
[[nodiscard]] Result<void> extract_zip(const PackageFile& archive,
                                       const std::filesystem::path& directory);
[[nodiscard]] Result<void> extract_zip(std::span<const unsigned char> archive,
                                       const std::filesystem::path& directory);

// Opens `extracted` (a file that extract_zip wrote below `directory`) read-only, held as the
// package's own file is, and proves that it still holds what the archive says, so that the file
// started is the file the signature covered.
[[nodiscard]] Result<FileHandle> hold_extracted(const PackageFile& archive,
                                                const std::filesystem::path& directory,
                                                const std::filesystem::path& extracted);

}  // namespace qm::updater
