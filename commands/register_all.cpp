/*
 * Fills one command table by passing it, with the same context, to each family's own register
 * function; the full set begins with register_shell, so a family added there reaches register_all
 * too and must not be listed twice.
 */
#include "commands/register_all.hpp"

#include "commands/app.hpp"
#include "commands/deep_link.hpp"
#include "commands/enter_app.hpp"
#include "commands/opener.hpp"
#include "commands/path.hpp"
#include "commands/process.hpp"
#include "commands/updater.hpp"
#include "commands/webview.hpp"
#include "commands/window.hpp"

namespace qm::commands {

void register_shell(bridge::CommandTable& table, const bridge::CommandContext& context) {
    register_window(table, context);
    register_webview(table, context);
    register_app(table, context);
    register_path(table, context);
}

void register_all(bridge::CommandTable& table, const bridge::CommandContext& context) {
    register_shell(table, context);
    register_opener(table, context);
    register_deep_link(table, context);
    register_updater(table, context);
    register_process(table, context);
    register_enter_app(table, context);
}

}  // namespace qm::commands
