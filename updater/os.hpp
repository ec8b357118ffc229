#pragma once
// The few operating-system services the updater uses; one implementation file per OS.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qm::updater {

[[nodiscard]] Result<std::filesystem::path> current_executable_path();

// The value of an environment variable when it is set and valid Unicode.
[[nodiscard]] std::optional<std::string> environment_text(const char* name);

// Starts the installer with its argument list and does not wait for it. The arguments are
// joined with single spaces the way the Windows shell receives them; on other systems the
// joined text is split again by the Windows rules, so that the installer sees the same
// arguments everywhere.
[[nodiscard]] Result<void> launch_installer(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

}  // namespace qm::updater
