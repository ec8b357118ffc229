#pragma once
// "plugin:path|…": the user's folders and the path helpers, on this system's rules.
#include "bridge/commands.hpp"

namespace qm::commands {

void register_path(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
