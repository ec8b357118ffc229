#include "shell/webview2/messages.hpp"

#include "base/json.hpp"

namespace qm::shell::wv2 {

// The message channel, first of the scripts: window.ipc.postMessage(text), frozen so that a page
// cannot swap it. The engine's postMessage is taken before any page script runs, so a page that
// replaces chrome.webview.postMessage later does not see the bridge's traffic.
const char* const kChannelScript = R"js(
(function () {
  var webview = window.chrome && window.chrome.webview;
  var post = webview ? webview.postMessage.bind(webview) : function (message) {
    window.chrome.webview.postMessage(message);
  };
  Object.defineProperty(window, "ipc", {
    value: Object.freeze({ postMessage: function (message) { post(message); } }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";

// The host message channel; the sender is named by the document that posted. The bridge runs
// from the loop, after the engine's event has returned.
void on_web_message_received(const StatePtr& state,
                             ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!state->setup.on_message)
        return;
    LPWSTR text = nullptr;
    // Only strings, as window.ipc.postMessage promises; anything else is dropped.
    if (FAILED(args->TryGetWebMessageAsString(&text)))
        return;
    (void)take(text);
    // The text whole, from its JSON form: the plain one ends at a NUL, and the part before it
    // would pass for the whole message. The bridge refuses a NUL as on the scheme.
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json)))
        return;
    auto parsed = parse_json(take(json));
    if (!parsed || !parsed->is_string())
        return;
    std::string message = parsed->get<std::string>();
    LPWSTR source = nullptr;
    std::string page = SUCCEEDED(args->get_Source(&source)) ? take(source) : "";
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak, message = std::move(message), page = std::move(page)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->alive() && alive->setup.on_message)
            alive->setup.on_message(std::move(message), std::move(page));
    });
}

}  // namespace qm::shell::wv2
