#pragma once
// The host message channel on the WebView2 backend: window.ipc.postMessage(text) in the page,
// the web view's on_message in the shell.
#include <memory>

#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// The page's side of the channel, the first of the document scripts.
extern const char* const kChannelScript;

// The handler of the engine's WebMessageReceived.
void on_web_message_received(const StatePtr& state, ICoreWebView2WebMessageReceivedEventArgs* args);

}  // namespace qm::shell::wv2
