#pragma once
// "plugin:app|…": the program's name, version and identifier from the built-in context, and
// what the desktop shell says of itself.
#include "bridge/commands.hpp"

namespace qm::commands {

void register_app(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
