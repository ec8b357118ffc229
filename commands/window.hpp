#pragma once
// "plugin:window|…": the window operations pages may ask for and the window getters, and the
// origins the page's drag script may toggle the window's size for.
#include "bridge/commands.hpp"

namespace qm::commands {

void add_window_commands(bridge::CommandTable& table);

}  // namespace qm::commands
