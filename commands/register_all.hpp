#pragma once
// Every family of page commands in one table: the window shell's own (window, webview, app,
// path), the plugins' (opener, deep-link, updater, process) and the program's `enter_app`.
#include "bridge/commands.hpp"

namespace qm::commands {

// The window shell's families alone, as tests of the bridge use them.
void register_shell(bridge::CommandTable& table, const bridge::CommandContext& context);
void register_all(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
