#pragma once
// The making of a web view on the GTK backend: its own web context (data folders, cookie store,
// custom schemes, downloads), its scripts and message channel, and its navigation judging.
#include <memory>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// A web view set up as the state says, with every handler connected; `backend` outlives it.
// The view is floating until a container takes it.
WebKitWebView* create_web_view(const std::shared_ptr<ViewState>& state, Backend& backend);

}  // namespace qm::shell::gtk
