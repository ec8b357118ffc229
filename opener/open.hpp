#pragma once
// Hands URLs, files and folders to the operating system's default handlers.
#include <optional>
#include <string>
#include <string_view>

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
// The same by the media type a server sent ("application/x-desktop; charset=utf-8").
[[nodiscard]] bool is_program_or_script_type(std::string_view mime_type);
// The same by what a file holds, `head` being its first bytes (a kilobyte is plenty) and `name`
// its name: the system types a file by its content where its name says nothing, and a desktop
// entry by its content whatever its name.
[[nodiscard]] bool is_program_or_script_content(std::string_view head, const std::string& name);

}  // namespace qm::opener
