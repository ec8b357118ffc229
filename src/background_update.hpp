#pragma once
#include "updater/updater.hpp"

namespace qm::app {

// Checks for a newer release and installs it without asking; every error ends it silently.
void background_update(const updater::Updater& updater);

}  // namespace qm::app
