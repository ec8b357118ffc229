#pragma once
#include <memory>

#include "bridge/commands.hpp"
#include "config/config.hpp"

namespace qm::commands {

// "plugin:path|…": the user's folders and the path helpers, on this system's rules.
void add_path_commands(bridge::CommandTable& table,
                       std::shared_ptr<const config::BuiltinContext> context);

}  // namespace qm::commands
