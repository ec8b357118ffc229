#pragma once
// The program's own commands, called by their bare names from the program's pages.
#include "bridge/commands.hpp"

namespace qm::commands {

// "enter_app": sends the calling window back to the start address.
void add_program_commands(bridge::CommandTable& table);

}  // namespace qm::commands
