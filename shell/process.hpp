#pragma once
// Per-OS process services of the shell: own executable, relaunch, ending the process.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qm::shell {

[[nodiscard]] Result<std::string> current_executable();
// Starts the running executable again with `args` (without the program path); does not wait.
[[nodiscard]] Result<void> relaunch(const std::vector<std::string>& args);
// Flushes standard streams and ends the process without running static destructors, which
// would race with worker threads still inside network calls.
[[noreturn]] void terminate_process(int code);

}  // namespace qm::shell
