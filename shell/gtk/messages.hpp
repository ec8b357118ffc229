#pragma once
// The host message channel on the GTK backend: window.ipc.postMessage(text) in the page, the
// web view's on_message in the shell.
#include <memory>
#include <string>

#include "shell/gtk/view_state.hpp"

namespace qm::shell::gtk {

// Gives the top frame's pages window.ipc and hands their messages to the state's on_message.
// Called before any other script of the shell is added: the page's scripts use window.ipc.
// `allowed`: the engine's address patterns of the documents that get the channel (see
// document_patterns), none for every document.
void add_message_channel(WebKitUserContentManager* content, const std::shared_ptr<ViewState>& state,
                         const char* const* allowed);

// The web view shows a new document: the channel takes messages from it alone, once its name
// is read from it.
void follow_channel_document(const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::gtk
