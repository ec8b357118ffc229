/*
 * Registers a command that sends the calling window to the configured start address. The handler
 * returns nothing, so each failure, from parsing the address to the navigation itself, reaches the
 * page through the resolver.
 */
#include "commands/program.hpp"

#include "base/url.hpp"
#include "config/config.hpp"

namespace qm::commands {
namespace {

void enter_app(bridge::Invoke& invoke) {
    auto start = Url::parse(config::start_address_text());
    if (!start)
        return invoke.resolver.reject(start.error().message);
    if (!invoke.window)
        return invoke.resolver.reject("window not found");
    // Navigation belongs to the loop thread; the page is answered from there.
    auto resolver = invoke.resolver;
    // The closure may run after this function has returned, so it takes copies of the address and
    // the resolver.
    std::string target = start->str();
    invoke.window->run_on_loop([resolver, target](shell::NativeWindow& native) {
        if (auto r = native.navigate(target); !r)
            return resolver.reject(r.error().message);
        resolver.resolve();
    });
}

}  // namespace

void add_program_commands(bridge::CommandTable& table) {
    table.program().add("enter_app", enter_app);
}

}  // namespace qm::commands
