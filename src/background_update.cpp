#include "src/background_update.hpp"

#include "src/plugins.hpp"

namespace qm::app {

void background_update(shell::AppHandle app) {
    auto plugin = std::static_pointer_cast<UpdaterPlugin>(app.plugin("updater"));
    auto updater = plugin ? plugin->updater() : nullptr;
    if (!updater)
        return;
    // Silent and never retried: any error simply ends the task.
    auto update = updater->check();
    if (!update || !*update)
        return;
    auto package = updater->download(
        **update, [](size_t, std::optional<uint64_t>) {}, [] {});
    if (!package)
        return;
    // Returns only on an error; a started installer ends the process.
    (void)updater->install(**update, *package);
}

}  // namespace qm::app
