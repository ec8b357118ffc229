#pragma once
// Custom schemes on WebView2: requests to http://<scheme>.localhost reach the scheme's handler
// through WebResourceRequested, and its answer, from any thread, becomes the engine's response.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// Registers the schemes' address filters on the web view, for its documents and for workers,
// before its first navigation.
[[nodiscard]] Result<void> add_scheme_filters(ViewState& state);

// The WebResourceRequested handler.
void on_web_resource_requested(const std::shared_ptr<ViewState>& state,
                               ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace qm::shell::wv2
