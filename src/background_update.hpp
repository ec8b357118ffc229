#pragma once
#include "shell/app.hpp"

namespace qm::app {

// Checks for a newer release and installs it without asking; every error ends it silently.
void background_update(shell::AppHandle app);

}  // namespace qm::app
