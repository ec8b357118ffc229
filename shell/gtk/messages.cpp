#include "shell/gtk/messages.hpp"

#include <cstdio>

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

// Messages that came before their document's name was read; a page cannot grow them without end.
constexpr size_t kMaxWaiting = 64;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed || !state->setup.on_message)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value))
        return;
    auto origin = string_member(value, "origin");
    auto text = string_member(value, "text");
    auto document = string_member(value, "document");
    if (!origin || !text || !document || document->empty())
        return;
    if (state->channel_document.empty()) {
        if (state->channel_waiting.size() < kMaxWaiting)
            state->channel_waiting.push_back(
                {std::move(*document), {std::move(*text), std::move(*origin)}});
        return;
    }
    // Another web view's document (a window the page opened) or one this view has left.
    if (*document != state->channel_document) {
        std::fprintf(stderr, "a message from a document this window does not show was not taken\n");
        return;
    }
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
// The document's name in the channel's world, made by whichever asks first: the channel script
// as the document starts, or the shell reading it (follow_channel_document).
constexpr const char* kDocumentName =
    "(globalThis.__quillmate_document ?"
    "?= Array.from(crypto.getRandomValues(new Uint8Array(16)),"
    " (b) => b.toString(16).padStart(2, '0')).join(''))";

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
    add_top_frame_script(
        content,
        std::string("(() => { const origin = self.origin; const document_name = ") + kDocumentName +
            "; const channel = window.webkit.messageHandlers.ipc;"
            " document.addEventListener('" +
            kEvent +
            "', (e) => { if (typeof e.detail === 'string')"
            " channel.postMessage({ origin, text: e.detail,"
            " document: document_name }); }, true); })();",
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

namespace {

void on_document_named(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<ViewState>> weak(static_cast<std::weak_ptr<ViewState>*>(data));
    GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    auto state = weak->lock();
    if (!state || state->destroyed || !value || !jsc_value_is_string(value.get()))
        return;
    char* name = jsc_value_to_string(value.get());
    std::string read = name ? name : "";
    g_free(name);
    // A later document may have been committed since: its own reading decides.
    if (read.empty() || !state->channel_document.empty())
        return;
    state->channel_document = std::move(read);
    auto waiting = std::move(state->channel_waiting);
    state->channel_waiting.clear();
    for (auto& [document, message] : waiting) {
        if (document != state->channel_document) {
            std::fprintf(stderr,
                         "a message from a document this window does not show was not taken\n");
        } else if (state->setup.on_message && !state->destroyed) {
            state->setup.on_message(std::move(message.first), std::move(message.second));
        }
    }
}

}  // namespace

void follow_channel_document(const std::shared_ptr<ViewState>& state) {
    state->channel_document.clear();
    state->channel_waiting.clear();
    if (!state->setup.on_message)
        return;
    // Read in the channel's world of the document now shown: no page script reaches it.
    webkit_web_view_evaluate_javascript(state->view, kDocumentName, -1, kWorld, nullptr, nullptr,
                                        on_document_named, new std::weak_ptr<ViewState>(state));
}

}  // namespace qm::shell::gtk
