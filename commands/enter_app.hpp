#pragma once
// The program's own command `enter_app`, called by its bare name from the loader page: sends the
// calling window to the start address.
#include "bridge/commands.hpp"

namespace qm::commands {

void register_enter_app(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
