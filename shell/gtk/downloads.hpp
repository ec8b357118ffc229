#pragma once
// Downloads on the GTK backend: asked of the window's download callback, saved under a name
// reserved in the user's download folder, reported when they end.
#include <memory>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// Handles every download the web context starts for the state's web view.
void connect_downloads(WebKitWebContext* context, const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::gtk
