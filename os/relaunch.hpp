#pragma once
// Starting the running program once more.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qm::os {

// Starts the running executable again with `args` (without the program path); does not wait.
[[nodiscard]] Result<void> relaunch(const std::vector<std::string>& args);

}  // namespace qm::os
