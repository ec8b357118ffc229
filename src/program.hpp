#pragma once
// The program: its wiring (plugins in order, the command families, the program command), the
// start-up hook and the entry routine.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "src/background_update.hpp"

namespace qm::app {

// What the entry routine does once the loop has ended: the update that waited for the user's
// work is installed when the user closes the program.
struct AtClose {
    std::shared_ptr<updater::Updater> updater;
    std::optional<UpdateFolders> folders;
};

// Registers the four plugins, the data folder and window icon, and the start-up hook on
// `builder`, and in `table` the window shell's command families, the plugins' commands and
// `enter_app`.
void configure(shell::AppBuilder& builder, bridge::CommandTable& table,
               std::shared_ptr<const config::BuiltinContext> context, std::vector<std::string> args,
               std::shared_ptr<AtClose> at_close = nullptr);

// The program's listener of "deep-link://new-url": sends window "main" to the sign-in callback
// page with the announced link's query.
void listen_for_deep_links(const shell::AppHandle& app);

// The start-up hook: the waiting or background update, main window, scheme registration,
// deep-link listener. `at_close` learns what the end of the run needs.
[[nodiscard]] Result<void> on_setup(shell::AppHandle& app, const config::BuiltinContext& context,
                                    const std::shared_ptr<AtClose>& at_close = nullptr);

// The entry routine; returns the process status when the process does not end inside the shell.
// `make_backend` gives the platform backend (the fake one in tests).
[[nodiscard]] int run(std::vector<std::string> args,
                      const std::function<Result<std::unique_ptr<shell::Backend>>()>& make_backend);

}  // namespace qm::app
