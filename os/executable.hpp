#pragma once
// The running program's own file.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace qm::os {

[[nodiscard]] Result<std::filesystem::path> executable_path();
// The same path as UTF-8 text, the form the rest of the program passes around.
[[nodiscard]] Result<std::string> executable_path_text();

}  // namespace qm::os
