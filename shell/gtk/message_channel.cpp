/*
 * Carries strings from a page to the shell: the injected script's window.ipc posts to the engine's
 * "ipc" handler, whose signal runs a callback that passes text and view address to on_message.
 */
#include "shell/gtk/message_channel.hpp"

#include "os/gobject_ptr.hpp"

namespace qm::shell::gtk {
namespace {

using os::GCharPtr;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed || !state->setup.on_message)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The script posts its argument unconverted, so postMessage(5) or an object ends here
    // silently.
    if (!jsc_value_is_string(value))
        return;
    GCharPtr text(jsc_value_to_string(value));
    // Null when the view has no address; on_message then gets an empty string.
    const char* uri = webkit_web_view_get_uri(state->view);
    state->setup.on_message(text.get(), uri ? uri : "");
}

}  // namespace

std::string message_channel_script() {
    // Frozen and not writable, so a page cannot swap it.
    return "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function "
           "(message) {"
           " window.webkit.messageHandlers.ipc.postMessage(message); } }), writable: false, "
           "configurable: false,"
           " enumerable: false });";
}

void connect_message_channel(WebKitUserContentManager* content,
                             const std::shared_ptr<ViewState>& state) {
    // Connected before registering, so no message can arrive unheard; the "ipc" detail must match
    // the registered name and the script's.
    connect_weak(content, "script-message-received::ipc", G_CALLBACK(on_script_message), state);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
}

}  // namespace qm::shell::gtk
