#pragma once
#include "bridge/commands.hpp"

namespace qm::bridge {

// "plugin:window|…": the window operations pages may ask for.
void add_window_commands(CommandTable& table);

}  // namespace qm::bridge
