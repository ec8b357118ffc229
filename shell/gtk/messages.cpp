#include "shell/gtk/messages.hpp"

#include "os/gobject_ptr.hpp"

namespace qm::shell::gtk {
namespace {

using os::GObjectPtr;

// A string member of a posted object, whole: the text may hold a NUL, which a C string would
// cut it at (and the rest would pass for the whole message).
std::optional<std::string> string_member(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
    if (!member || !jsc_value_is_string(member.get()))
        return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(member.get());
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed || !state->setup.on_message)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value))
        return;
    auto origin = string_member(value, "origin");
    auto text = string_member(value, "text");
    if (!origin || !text)
        return;
    state->setup.on_message(std::move(*text), std::move(*origin));
}

// The engine's handler lives in a script world of the shell's own, which only the top frame's
// channel script below runs in: a frame of another host finds no handler to post to, and no
// page script can reach that world's objects. The page's window.ipc hands its text over as a DOM
// event on its document, which frames of other origins cannot reach; the channel script sends it
// on with the origin of the document it runs in, read there when the document starts. That is
// the sender the shell judges, never the web view's address: while a load is under way the
// address is already the next page's, and a page of another origin may still be the one shown.
constexpr const char* kWorld = "quillmate-channel";
constexpr const char* kEvent = "__shell_ipc__";

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world, const char* const* allowed) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allowed, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

void add_message_channel(WebKitUserContentManager* content, const std::shared_ptr<ViewState>& state,
                         const char* const* allowed) {
    connect_weak(content, "script-message-received::ipc", G_CALLBACK(on_script_message), state);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", kWorld);
    add_top_frame_script(content,
                         std::string("(() => { const origin = self.origin;"
                                     " const channel = window.webkit.messageHandlers.ipc;"
                                     " document.addEventListener('") +
                             kEvent +
                             "', (e) => { if (typeof e.detail === 'string')"
                             " channel.postMessage({ origin, text: e.detail }); }, true); })();",
                         kWorld, allowed);
    // Frozen and not writable, so a page cannot swap it.
    add_top_frame_script(
        content,
        std::string("Object.defineProperty(window, 'ipc', { value: Object.freeze({ "
                    "postMessage: function (message) { document.dispatchEvent("
                    "new CustomEvent('") +
            kEvent +
            "', { detail: String(message) })); } }), writable: false, "
            "configurable: false, enumerable: false });",
        nullptr, allowed);
}

}  // namespace qm::shell::gtk
