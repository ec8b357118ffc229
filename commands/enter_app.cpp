/*
 * Registers a command that sends the calling window to the configured start address. An address
 * that does not parse or a missing window fails the call before anything is queued; a failed
 * navigation rejects it later, from the loop.
 */
#include "commands/enter_app.hpp"

#include "base/url.hpp"
#include "config/config.hpp"

namespace qm::commands {
namespace {

Result<void> enter_app(bridge::Invoke& invoke, const std::vector<config::GrantEntry>&) {
    auto start = QM_TRY(Url::parse(config::start_address_text()));
    if (!invoke.window)
        return fail("window not found");
    // Navigation belongs to the loop thread; the page is answered from there.
    invoke.window->run_on_loop(
        [resolver = invoke.resolver, target = start.str()](shell::NativeWindow& native) {
            if (auto r = native.navigate(target); !r)
                return resolver.reject(r.error().message);
            resolver.resolve();
        });
    // Success here only means that the navigation is queued; the page's answer is still to come.
    return {};
}

}  // namespace

void register_enter_app(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.program().add_async("enter_app", enter_app);
}

}  // namespace qm::commands
