#pragma once
// The process plugin: a page ends or restarts the program.
#include <string>

#include "bridge/commands.hpp"
#include "shell/app.hpp"

namespace qm::commands {

class ProcessPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "process"; }
    // "plugin:process|exit" and "plugin:process|restart"
    static void add_commands(bridge::CommandTable& table);
};

}  // namespace qm::commands
