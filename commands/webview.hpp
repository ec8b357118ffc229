#pragma once
// "plugin:webview|…": the web views' list, place and size, and the developer tools. Each window
// holds one web view that fills it, under the window's label.
#include "bridge/commands.hpp"

namespace qm::commands {

void register_webview(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
