#pragma once
// A new web view made ready for its first document: settings, custom schemes, document scripts
// and the handlers of the engine's events.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// Everything the page relies on, in place before the first navigation; waits (through `wait`)
// until the engine has taken every document script.
[[nodiscard]] Result<void> set_up_web_view(const std::shared_ptr<ViewState>& state,
                                           const NestedWait& wait);

// A web view for a window a page opened, before it is handed to the engine as the new window:
// the settings, the navigation filter, new windows of its own, window.close() and its title;
// none of the shell's schemes, scripts or messages, whose grants name the main window.
[[nodiscard]] bool set_up_popup_web_view(const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::wv2
