#pragma once
#include <memory>

#include "bridge/commands.hpp"
#include "config/config.hpp"

namespace qm::bridge {

// "plugin:app|…": the program's name, version and identifier from the built-in context, and
// what the desktop shell says of itself.
void add_app_commands(CommandTable& table, std::shared_ptr<const config::BuiltinContext> context);

// "plugin:path|…": the user's folders and the path helpers, on this system's rules.
void add_path_commands(CommandTable& table, std::shared_ptr<const config::BuiltinContext> context);

}  // namespace qm::bridge
