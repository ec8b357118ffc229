#pragma once
// The opener plugin: a page opens a web address or a file with the system, or shows files in
// the file manager, as far as the opener's scope and the grants of the call allow.
#include <memory>
#include <string>

#include "bridge/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"

namespace qm::commands {

class OpenerPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "opener"; }
};

// "plugin:opener|open_url", "open_path" and "reveal_item_in_dir", and the link interception
// script's origins.
void register_opener(bridge::CommandTable& table, const bridge::CommandContext& context);

}  // namespace qm::commands
