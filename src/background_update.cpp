#include "src/background_update.hpp"

namespace qm::app {

void background_update(const updater::Updater& updater, const StartRecords& records) {
    // Silent: any error simply ends the task. Only a broken package transfer is tried again,
    // inside the download, going on where it broke.
    auto update = updater.check();
    if (!update || !*update || is_refused((*update)->version, records))
        return;
    auto package = updater.download(
        **update, [](size_t, std::optional<uint64_t>) {}, [] {});
    if (!package)
        return;
    // Returns only on an error; a started installer ends the process.
    (void)updater.install(**update, *package);
}

}  // namespace qm::app
