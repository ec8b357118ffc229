#pragma once
// Navigation judging on the WebView2 backend: the navigation filter put to each navigation as
// it starts, new-window requests, main-frame responses that become downloads, and the program's
// page for a failed navigation.
#include <memory>

#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// The handlers of the web view's navigation events.
void on_navigation_starting(const StatePtr& state, ICoreWebView2NavigationStartingEventArgs* args);
void on_content_loading(const StatePtr& state, ICoreWebView2ContentLoadingEventArgs* args);
void on_navigation_completed(const StatePtr& state,
                             ICoreWebView2NavigationCompletedEventArgs* args);
void on_new_window_requested(const StatePtr& state, ICoreWebView2NewWindowRequestedEventArgs* args);
void on_frame_navigation_starting(const StatePtr& state,
                                  ICoreWebView2NavigationStartingEventArgs* args);
void on_frame_navigation_completed(const StatePtr& state,
                                   ICoreWebView2NavigationCompletedEventArgs* args);
void on_response_received(const StatePtr& state,
                          ICoreWebView2WebResourceResponseReceivedEventArgs* args);

}  // namespace qm::shell::wv2
