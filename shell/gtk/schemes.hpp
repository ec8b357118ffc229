#pragma once
// The custom schemes of a web view on the GTK backend: each request handed to its handler, the
// answer moved to the loop and dropped once the web view is gone.
#include <memory>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// Registers the state's schemes on `context` as secure and CORS-capable. `backend` runs the
// loop and outlives the context.
void register_schemes(WebKitWebContext* context, const std::shared_ptr<ViewState>& state,
                      Backend& backend);

}  // namespace qm::shell::gtk
