/*
 * Adds the window shell's four command families to a table the caller owns, or to a fresh one
 * handed back by value.
 */
#include "commands/shell_commands.hpp"

#include "commands/app.hpp"
#include "commands/path.hpp"
#include "commands/webview.hpp"
#include "commands/window.hpp"

namespace qm::commands {

void add_shell_commands(bridge::CommandTable& table,
                        std::shared_ptr<const config::BuiltinContext> context) {
    add_window_commands(table);
    add_webview_commands(table);
    add_app_commands(table, context);
    // The move belongs on the last use, since add_app_commands still needs the pointer.
    add_path_commands(table, std::move(context));
}

bridge::CommandTable shell_commands(std::shared_ptr<const config::BuiltinContext> context) {
    bridge::CommandTable table;
    add_shell_commands(table, std::move(context));
    return table;
}

}  // namespace qm::commands
