#pragma once
// Downloads on the WebView2 backend: asked of the window's download callback as they start,
// saved by the engine in the user's download folder, reported when they end.
#include <memory>

#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// The handler of the engine's DownloadStarting.
void on_download_starting(const StatePtr& state, ICoreWebView2DownloadStartingEventArgs* args);

}  // namespace qm::shell::wv2
