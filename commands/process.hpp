#pragma once
// The process plugin: a page ends or restarts the program.
#include <string>

#include "bridge/commands.hpp"
#include "shell/app.hpp"

namespace qm::commands {

class ProcessPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "process"; }
};

// "plugin:process|exit" and "plugin:process|restart"
void register_process(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
