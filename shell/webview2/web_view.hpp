#pragma once
// A new web view made ready for its first document: settings, custom schemes, document scripts
// and the handlers of the engine's events.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// Everything the page relies on, in place before the first navigation; waits (through `wait`)
// until the engine has taken every document script.
[[nodiscard]] Result<void> set_up_web_view(const std::shared_ptr<ViewState>& state,
                                           const NestedWait& wait);

}  // namespace qm::shell::wv2
