#pragma once
// The scenario's steps, each in the file of the part of the runtime it plays; control.cpp maps
// every verb to one of them.
#include <functional>
#include <string>

#include "base/json.hpp"

namespace standin {

class Runtime;
class WebView;

// Called once when the step is over: the next one starts from the message loop.
using Done = std::function<void()>;

// A step's JSON argument: an object, or an empty one when the text is not JSON.
qm::Json step_json(const std::string& text);
// A field of a step's JSON object as text, as the steps read every value: a string as it
// stands, any other value as its JSON text ("true", "5000"); `fallback` when absent.
std::string field(const qm::Json& object, const char* name, const std::string& fallback = {});

// The program's windows (controller.cpp).
void step_close(const std::string& rest, const Done& done);
void step_close_first(const std::string& rest, const Done& done);
void step_wait_webviews(const std::string& rest, const Done& done);
void step_window(const std::string& rest, const Done& done);
void step_dpi_change(WebView& webview, const std::string& rest, const Done& done);
void step_press(const std::string& rest, const Done& done);
void step_end_session(const std::string& rest, const Done& done);

// Navigation (navigation.cpp).
void step_navigate(WebView& webview, const std::string& rest, const Done& done);
void step_navigate_response(WebView& webview, const std::string& rest, const Done& done);
void step_page_response(WebView& webview, const std::string& rest, const Done& done);
void step_navigation_failed(WebView& webview, const std::string& rest, const Done& done);
void step_same_document(WebView& webview, const std::string& rest, const Done& done);
void step_source(WebView& webview, const std::string& rest, const Done& done);

// The web view's other events (web_view.cpp).
void step_message(WebView& webview, const std::string& rest, const Done& done);
void step_new_window(WebView& webview, const std::string& rest, const Done& done);
void step_popup_close(WebView& webview, const std::string& rest, const Done& done);
void step_download(WebView& webview, const std::string& rest, const Done& done);

// Requests for filtered addresses (requests.cpp).
void step_request(WebView& webview, const std::string& rest, const Done& done);
void step_release_fetches(WebView& webview, const std::string& rest, const Done& done);

// The browser process (environment.cpp).
void step_process_failed(WebView& webview, const std::string& rest, const Done& done);

// The runtime, its steps and the watch on the program's message boxes, from the first call the
// program makes into the loader on (control.cpp).
Runtime& attach_to_program();

}  // namespace standin
