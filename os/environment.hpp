#pragma once
// Reading the process environment.
#include <optional>
#include <string>

namespace qm::os {

// The value of an environment variable when it is set and valid Unicode.
[[nodiscard]] std::optional<std::string> environment_text(const char* name);

}  // namespace qm::os
