#pragma once
// Starting another program without waiting for it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qm::os {

// Starts `program` with `args` (program path not included), each received unchanged by the
// new process; nothing passes through a command interpreter.
[[nodiscard]] Result<void> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args);

// Starts `program` the way the Windows shell does ("open", shown normally), with `command_line`
// as its ready-made argument text. On Windows that is the shell's own start, which may show an
// elevation prompt; elsewhere the text is split by the Windows rules first, so the program sees
// the arguments a Windows program would.
[[nodiscard]] Result<void> shell_start(const std::filesystem::path& program,
                                       const std::string& command_line);

// How the Windows C runtime splits a command line into arguments (after the program name).
[[nodiscard]] std::vector<std::string> split_windows_arguments(std::string_view command_line);

}  // namespace qm::os
