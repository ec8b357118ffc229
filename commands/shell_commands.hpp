#pragma once
// The command families of the window shell itself, which every program on it offers its pages:
// window, webview, app and path.
#include <memory>

#include "bridge/commands.hpp"
#include "config/config.hpp"

namespace qm::commands {

void add_shell_commands(bridge::CommandTable& table,
                        std::shared_ptr<const config::BuiltinContext> context);

// A table holding only those families.
[[nodiscard]] bridge::CommandTable shell_commands(
    std::shared_ptr<const config::BuiltinContext> context);

}  // namespace qm::commands
