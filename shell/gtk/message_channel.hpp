#pragma once
// The host message channel on the GTK backend: window.ipc.postMessage(text) in the page, the
// web view's on_message in the shell.
#include <memory>
#include <string>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// The script that gives pages window.ipc; it must run before any other script of the shell.
[[nodiscard]] std::string message_channel_script();

// Hands the page's messages on `content` to the state's on_message.
void connect_message_channel(WebKitUserContentManager* content,
                             const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::gtk
