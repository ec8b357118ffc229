#pragma once
// The engine's processes that fail under a window, and what the window does about each: a
// browser process that exits takes the web view with it (the backend makes a new one, on the
// address the page was on, once the old processes have let the data folder go); a page's
// process that exits is reloaded a few times, then the window says it gives up; a page that
// stops responding is the user's to reload or wait for.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// Follows the page's address and the end of the environment's browser processes; once per new
// web view.
void watch_engine_processes(const std::shared_ptr<ViewState>& state);

// The engine's ProcessFailed of `kind` for the web view of `state`.
void recover_from(const std::shared_ptr<ViewState>& state, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// The session did not end after all: what the engine lost while it was asked about is made
// good, the page shown again where it was, without a word to the user.
void continue_session(const std::shared_ptr<ViewState>& state);

// The handler of the engine's ProcessFailed.
void on_process_failed(const StatePtr& state, ICoreWebView2ProcessFailedEventArgs* args);

}  // namespace qm::shell::wv2
