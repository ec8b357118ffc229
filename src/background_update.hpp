#pragma once
#include "src/start_guard.hpp"
#include "updater/updater.hpp"

namespace qm::app {

// Checks for a newer release and installs it without asking; every error ends it silently.
// A release that `records` refuse (rolled back here before) is left alone.
void background_update(const updater::Updater& updater, const StartRecords& records = {});

}  // namespace qm::app
