#pragma once
// "plugin:window|…": the window operations pages may ask for and the window getters, and the
// origins the page's drag script may toggle the window's size for.
#include "bridge/commands.hpp"

namespace qm::commands {

void register_window(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
