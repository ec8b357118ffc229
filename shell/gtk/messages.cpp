#include "shell/gtk/messages.hpp"

#include "os/gobject_ptr.hpp"

namespace qm::shell::gtk {
namespace {

using os::GCharPtr;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed || !state->setup.on_message)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    GCharPtr text(jsc_value_to_string(value));
    const char* uri = webkit_web_view_get_uri(state->view);
    state->setup.on_message(text.get(), uri ? uri : "");
}

// The engine's handler lives in a script world of the shell's own, which only the top frame's
// channel script below runs in: a frame of another host finds no handler to post to, so every
// message comes from the top document, the one the shell names as its sender. The page's
// window.ipc hands its text over as a DOM event on its document, which frames of other origins
// cannot reach.
constexpr const char* kWorld = "quillmate-channel";
constexpr const char* kEvent = "__shell_ipc__";

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

void add_message_channel(WebKitUserContentManager* content,
                         const std::shared_ptr<ViewState>& state) {
    connect_weak(content, "script-message-received::ipc", G_CALLBACK(on_script_message), state);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", kWorld);
    add_top_frame_script(content,
                         std::string("document.addEventListener('") + kEvent +
                             "', (e) => { if (typeof e.detail === 'string')"
                             " window.webkit.messageHandlers.ipc.postMessage(e.detail); }, true);",
                         kWorld);
    // Frozen and not writable, so a page cannot swap it.
    add_top_frame_script(
        content,
        std::string("Object.defineProperty(window, 'ipc', { value: Object.freeze({ "
                    "postMessage: function (message) { document.dispatchEvent("
                    "new CustomEvent('") +
            kEvent +
            "', { detail: String(message) })); } }), writable: false, "
            "configurable: false, enumerable: false });",
        nullptr);
}

}  // namespace qm::shell::gtk
