// The navigation filter inside the engine's web process, and the quieting of foreign frames'
// dialogs (see quiet_foreign_dialogs). The window learns of a navigation that
// a script, a form or a server redirect starts only once its request is under way, by which
// time a one-time address (a sign-in code, a password-reset link) is used up and the host has
// had the window's cookies. Here each request is seen before it is sent, and a main-frame
// request the filter refuses never leaves: it is turned to an address that fails at once. The
// window is told the refused address, so that it hands it to the browser as for a clicked link.
//
// The engine does not say which frame a request is for; the request does. The engine marks each
// with its destination (Sec-Fetch-Dest, a header no page script can set or change): "document"
// is a top-level document, "iframe" a frame's, anything else no document at all. Redirects come
// unmarked and are told by the address they come from. A request without the mark (an engine
// of before fetch metadata) is told by the page's address, which follows the main frame alone
// and moves to a main-frame load's address before the load's first request.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "filter/navigation.hpp"
#include "shell/navigation_hooks.hpp"

namespace {

// Set once, when the engine starts the web process; empty when the window's start data could
// not be read, and then every main-frame request with a host is refused.
std::optional<qm::filter::MainFrameOrigins>& origins() {
    static std::optional<qm::filter::MainFrameOrigins> value;
    return value;
}

bool refused(const std::string& url) {
    // No origin is the hosted one: only addresses without a host pass.
    static const qm::filter::MainFrameOrigins none{"", std::nullopt};
    return qm::filter::judge_main_frame(url, origins() ? *origins() : none).decision !=
           qm::shell::NavigationDecision::allow;
}

bool same(const char* a, const char* b) {
    return a && b && std::strcmp(a, b) == 0;
}

// A page's main-frame load in flight: the address of its latest request, until its document
// arrives. Its redirects are told apart by it.
struct MainFrameLoad {
    std::string address;
};
constexpr const char* kLoadKey = "quillmate-main-frame-load";

MainFrameLoad& load_of(WebKitWebPage* page) {
    return *static_cast<MainFrameLoad*>(g_object_get_data(G_OBJECT(page), kLoadKey));
}

bool is_main_frame_request(WebKitWebPage* page, WebKitURIRequest* request,
                           WebKitURIResponse* redirected_response) {
    const char* uri = webkit_uri_request_get_uri(request);
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (destination)
        return g_ascii_strcasecmp(destination, "document") == 0;
    // The engine marks a request once: its redirects come unmarked, and are the main frame's
    // when they come from the address its load in flight asked for. A script's request for the
    // page's own address that redirects is no navigation, and its load is over by then.
    if (redirected_response) {
        const std::string& loading = load_of(page).address;
        return !loading.empty() &&
               same(webkit_uri_response_get_uri(redirected_response), loading.c_str());
    }
    return same(uri, webkit_web_page_get_uri(page));
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected_response, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !is_main_frame_request(page, request, redirected_response))
        return FALSE;
    if (!refused(uri)) {
        load_of(page).address = uri;
        return FALSE;
    }
    load_of(page).address.clear();
    WebKitUserMessage* message =
        webkit_user_message_new(qm::shell::kRefusedMainFrameRequest, g_variant_new_string(uri));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
    // Not a cancellation (returning TRUE): the engine answers that in a web process of its own,
    // which a navigation to another site gets, by showing an empty page in place of the one
    // the user was on. A request for an address nothing handles fails like a stopped load.
    webkit_uri_request_set_uri(request, qm::shell::kRefusedRequestAddress);
    return FALSE;
}

// A frame of another origin may not speak in the window's name: the engine shows its alert,
// confirm and prompt as the window's own modal dialogs, titled with the window's address and
// holding up the application until answered, and its print() opens the window's print dialog.
// In such a frame they answer at once as a dismissed dialog would, before any script of the frame
// has run; frames of the window's own origins keep them.
std::string quiet_dialogs_script() {
    std::string own = "[";
    if (origins()) {
        own += qm::Json(origins()->hosted).dump();
        if (origins()->admitted_local)
            own += "," + qm::Json(*origins()->admitted_local).dump();
    }
    own += "]";
    return "(function (own) {\n"
           "  if (own.indexOf(self.origin) !== -1) return;\n"
           "  const answers = { alert: undefined, confirm: false, prompt: null, print: undefined "
           "};\n"
           "  for (const name of Object.keys(answers)) {\n"
           "    const answer = answers[name];\n"
           "    Object.defineProperty(window, name, { value: function () { return answer; },\n"
           "      writable: false, configurable: false, enumerable: true });\n"
           "  }\n"
           "})(" +
           own + ");";
}

void quiet_foreign_dialogs(WebKitScriptWorld* world, WebKitFrame* frame) {
    static const std::string script = quiet_dialogs_script();
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    JSCValue* result = jsc_context_evaluate(context, script.c_str(), -1);
    if (result)
        g_object_unref(result);
    g_object_unref(context);
}

// A new document's window comes with its commit: the main frame's load is over. A frame's new
// document starts here too, before its own scripts.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) {
        quiet_foreign_dialogs(world, frame);
        return;
    }
    if (g_object_get_data(G_OBJECT(page), kLoadKey))
        load_of(page).address.clear();
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_set_data_full(G_OBJECT(page), kLoadKey, new MainFrameLoad,
                           [](gpointer load) { delete static_cast<MainFrameLoad*>(load); });
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* start_data) {
    auto* data = const_cast<GVariant*>(start_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
        origins() = qm::filter::read_main_frame_origins(g_variant_get_string(data, nullptr));
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
