#pragma once
// Navigation judging on the GTK backend: the navigation filter put to the main frame's loads,
// new-window requests, downloads chosen by response, and the program's page for a failed load.
#include <memory>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// Judges every load of the state's web view from here on.
void connect_navigation(const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::gtk
