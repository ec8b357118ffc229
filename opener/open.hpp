#pragma once
// Hands URLs, files and folders to the operating system's default handlers.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace qm::opener {

// Opens `target` (a URL or a path) with the system's default handler, or with `program` when
// one is given; "inAppBrowser" counts as none. Does not wait for the launched application.
[[nodiscard]] Result<void> open(const std::string& target,
                                const std::optional<std::string>& program = std::nullopt);

// True for a regular file that the system would run directly (an execute bit on Linux).
[[nodiscard]] bool is_executable_file(const std::string& path);

// Programs and scripts, by their real final extension: never opened after a download.
[[nodiscard]] bool is_program_or_script(const std::string& path);

}  // namespace qm::opener
