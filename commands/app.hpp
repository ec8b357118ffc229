#pragma once
#include <memory>

#include "bridge/commands.hpp"
#include "config/config.hpp"

namespace qm::commands {

// "plugin:app|…": the program's name, version and identifier from the built-in context, and
// what the desktop shell says of itself.
void add_app_commands(bridge::CommandTable& table,
                      std::shared_ptr<const config::BuiltinContext> context);

}  // namespace qm::commands
