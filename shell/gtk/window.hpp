#pragma once
// The GTK backend's top-level window: its making, its events as pages hear them, and the
// NativeWindow the shell drives it through.
#include <memory>

#include "shell/backend.hpp"
#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// A top-level window as the configuration asks, holding the state's web view; not yet shown.
GtkWidget* make_toplevel(ViewState& state);

// Reports the window's size, place, focus, scale, theme and closing; ends the state with it.
void connect_window_events(const std::shared_ptr<ViewState>& state);

[[nodiscard]] std::unique_ptr<NativeWindow> make_native_window(std::shared_ptr<ViewState> state);

}  // namespace qm::shell::gtk
