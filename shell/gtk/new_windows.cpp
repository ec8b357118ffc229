#include "shell/gtk/new_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/url.hpp"
#include "os/gobject_ptr.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/window.hpp"
#include "shell/new_window.hpp"

namespace qm::shell::gtk {
namespace {

using os::GObjectPtr;

// Where the popup's origin is read: a world of the shell's own, whose globals no page script
// can replace.
constexpr const char* kWorld = "quillmate-channel";

bool is_document_origin(const ViewState& state, const std::string& origin) {
    const auto& origins = state.setup.document_origins;
    return origins.empty() || std::ranges::find(origins, origin) != origins.end();
}

// The opener's window, for a window of its page: the same navigation filter, offline screen and
// downloads; nothing of the shell in its documents. A blank window is the one document it keeps
// without a host (the filter refuses about:blank, which would take any opener's origin): the
// opener's origin is checked before it shows.
std::shared_ptr<ViewState> popup_state(const ViewState& opener) {
    auto state = std::make_shared<ViewState>();
    state->popup = true;
    state->config = popup_config(opener.config);
    state->setup.document_origins = opener.setup.document_origins;
    // Named so that a frame of the shell's own pages stays refused; the handlers answer only
    // the opener's web view (schemes.cpp).
    state->setup.schemes = opener.setup.schemes;
    return state;
}

// The popup's state lives as long as its toplevel.
void hold_with_window(const std::shared_ptr<ViewState>& state) {
    g_object_set_data_full(G_OBJECT(state->window), "quillmate-view-state",
                           new std::shared_ptr<ViewState>(state),
                           [](gpointer p) { delete static_cast<std::shared_ptr<ViewState>*>(p); });
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto state = live(data);
    if (!state)
        return;
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(state->window),
                         title && *title ? title : state->config.title.c_str());
}

// At the size the page asked for (window.open's features), known only once the engine is done
// with the request.
void show(ViewState& state) {
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(state.view),
                                          &asked);
    if (asked.width > 0 && asked.height > 0)
        gtk_window_resize(GTK_WINDOW(state.window), asked.width, asked.height);
    gtk_widget_show_all(state.window);
    gtk_widget_grab_focus(GTK_WIDGET(state.view));
}

void on_origin_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<ViewState>> weak(static_cast<std::weak_ptr<ViewState>*>(data));
    GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    auto state = weak->lock();
    if (!state || state->destroyed)
        return;
    std::string origin;
    if (value && jsc_value_is_string(value.get())) {
        char* text = jsc_value_to_string(value.get());
        origin = text ? text : "";
        g_free(text);
    }
    if (is_document_origin(*state, origin)) {
        show(*state);
    } else {
        std::fprintf(stderr, "a blank window of another origin was not opened\n");
        gtk_widget_destroy(state->window);
    }
}

// A blank window shows once its origin, the opener document's, is known to be the hosted
// application's: a frame of another host gets no window of the program to write into.
void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto state = live(data);
    if (!state)
        return;
    std::string url = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    if (!is_blank_address(url)) {
        show(*state);
        return;
    }
    constexpr const char* kOrigin = "self.origin";
    webkit_web_view_evaluate_javascript(view, kOrigin, -1, kWorld, nullptr, nullptr, on_origin_read,
                                        new std::weak_ptr<ViewState>(state));
}

WebKitWebView* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto opener = live(data);
    if (!opener)
        return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    NavigationDecision filter = NavigationDecision::allow;
    if (!is_blank_address(url) && opener->config.on_navigation)
        filter = opener->config.on_navigation(url);
    if (new_window_action(url, filter) != NewWindowAction::open_window)
        return nullptr;
    auto state = popup_state(*opener);
    // Related, so that the opener holds the new window's object and writes into it; with an
    // empty content manager, so that none of the shell's scripts or its message channel are in
    // it.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view,
                                               "settings", webkit_web_view_get_settings(view),
                                               "user-content-manager", content.get(), nullptr));
    connect_navigation(state);
    connect_new_windows(state);
    state->window = make_toplevel(*state);
    connect_window_events(state);
    hold_with_window(state);
    connect_weak(state->view, "ready-to-show", G_CALLBACK(on_ready_to_show), state);
    connect_weak(state->view, "notify::title", G_CALLBACK(on_title), state);
    return state->view;
}

}  // namespace

void connect_new_windows(const std::shared_ptr<ViewState>& state) {
    connect_weak(state->view, "create", G_CALLBACK(on_create), state);
}

}  // namespace qm::shell::gtk
