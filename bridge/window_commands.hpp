#pragma once
#include "bridge/commands.hpp"

namespace qm::bridge {

// "plugin:window|…": the window operations pages may ask for and the window getters.
// "plugin:webview|…": the web view's list, place and size, and its developer tools.
void add_window_commands(CommandTable& table);

}  // namespace qm::bridge
