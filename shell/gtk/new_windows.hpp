#pragma once
// Windows a page opens on the GTK backend (window.open, a link's new-window target): each a
// window of the program, related to its opener so that the opener's script reaches it.
#include <memory>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// Opens the new windows the state's web view asks for, as shell/new_window.hpp says.
void connect_new_windows(const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::gtk
