// Backend on GTK 3 and WebKitGTK (webkit2gtk-4.1): one GtkWindow holding one WebKitWebView per
// window, each with its own web context so that its custom schemes are its own.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/download_file.hpp"
#include "shell/gtk/load_error.hpp"
#include "shell/new_window.hpp"

namespace qm::shell {
namespace {

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Heap-held closure for GLib sources.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// What outlives a window: the scheme and message callbacks hold a weak reference to it, so a
// reply that arrives after the window closed does nothing.
struct ViewState {
    WebviewSetup setup;
    WindowConfig config;
    BackendCallbacks callbacks;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool destroyed = false;
    // The main frame's load, as the navigation filter saw it (see judge_main_frame).
    std::string committed_url;  // the document the main frame shows
    std::string judged_url;     // the last address of the current load put to the filter
    bool main_load_pending = false;
    bool main_load_refused = false;
    std::string refused_url;     // the last address refused before its request left
    std::string tls_failed_url;  // the address whose load last failed its TLS handshake
    // What the window events last reported, so that only changes are reported.
    int last_width = -1, last_height = -1;
    int last_x = INT_MIN, last_y = INT_MIN;
    std::vector<gulong> theme_handlers;  // on the desktop's settings, which outlive the window

    void report(const WindowEvent& event) {
        if (!destroyed && callbacks.on_window_event)
            callbacks.on_window_event(config.label, event);
    }
};

int scale_of(GtkWidget* widget) {
    return std::max(1, gtk_widget_get_scale_factor(widget));
}

bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    std::string theme = name ? ascii_lower(name) : "";
    g_free(name);
    return dark || theme.ends_with("-dark") || theme.ends_with(":dark");
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
    MonitorInfo m;
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.x = area.x * scale;
    m.y = area.y * scale;
    m.width = area.width * scale;
    m.height = area.height * scale;
    m.work_x = work.x * scale;
    m.work_y = work.y * scale;
    m.work_width = work.width * scale;
    m.work_height = work.height * scale;
    m.scale_factor = scale;
    m.primary = gdk_monitor_is_primary(monitor);
    return m;
}

class GtkBackend;

class GtkNativeWindow : public NativeWindow {
public:
    explicit GtkNativeWindow(std::shared_ptr<ViewState> state) : m_state(std::move(state)) {}
    ~GtkNativeWindow() override {
        if (!m_state->destroyed && m_state->window)
            gtk_widget_destroy(m_state->window);
    }

protected:
    bool is_destroyed_impl() const override { return m_state->destroyed; }
    Result<void> navigate_impl(const std::string& url) override {
        webkit_web_view_load_uri(m_state->view, url.c_str());
        return {};
    }
    void eval_impl(const std::string& script) override {
        webkit_web_view_evaluate_javascript(m_state->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    std::string current_url_impl() const override {
        const char* uri = webkit_web_view_get_uri(m_state->view);
        return uri ? uri : "";
    }
    void close_impl() override { gtk_window_close(GTK_WINDOW(m_state->window)); }
    void minimize_impl() override { gtk_window_iconify(GTK_WINDOW(m_state->window)); }
    void start_dragging_impl() override {
        // A system move under the pointer, as if the title bar had been pressed.
        GdkDisplay* display = gtk_widget_get_display(m_state->window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(m_state->window), 1, x, y, GDK_CURRENT_TIME);
    }
    void toggle_maximize_impl() override {
        if (!gtk_window_get_resizable(GTK_WINDOW(m_state->window)))
            return;
        if (gtk_window_is_maximized(GTK_WINDOW(m_state->window))) {
            gtk_window_unmaximize(GTK_WINDOW(m_state->window));
        } else {
            gtk_window_maximize(GTK_WINDOW(m_state->window));
        }
    }
    bool is_resizable_impl() const override {
        return gtk_window_get_resizable(GTK_WINDOW(m_state->window));
    }
    bool is_maximized_impl() const override {
        return gtk_window_is_maximized(GTK_WINDOW(m_state->window));
    }
    bool is_minimized_impl() const override {
        GdkWindow* gdk = gtk_widget_get_window(m_state->window);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    }
    std::string title_impl() const override {
        const char* title = gtk_window_get_title(GTK_WINDOW(m_state->window));
        return title ? title : "";
    }
    WindowInfo info_impl() const override {
        WindowInfo info;
        if (m_state->destroyed)
            return info;
        GtkWindow* window = GTK_WINDOW(m_state->window);
        int scale = scale_of(m_state->window);
        info.scale_factor = scale;
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        info.inner_width = info.outer_width = width * scale;
        info.inner_height = info.outer_height = height * scale;
        if (GdkWindow* gdk = gtk_widget_get_window(m_state->window)) {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            info.inner_x = x * scale;
            info.inner_y = y * scale;
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            info.outer_x = frame.x * scale;
            info.outer_y = frame.y * scale;
            info.outer_width = frame.width * scale;
            info.outer_height = frame.height * scale;
            GdkWindowState state = gdk_window_get_state(gdk);
            info.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
            info.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
            info.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
        }
        info.focused = gtk_window_is_active(window);
        info.maximized = gtk_window_is_maximized(window);
        info.visible = gtk_widget_is_visible(m_state->window);
        info.decorated = gtk_window_get_decorated(window);
        info.resizable = info.maximizable = gtk_window_get_resizable(window);
        info.closable = gtk_window_get_deletable(window);
        info.enabled = gtk_widget_is_sensitive(m_state->window);
        info.theme = prefers_dark() ? Theme::dark : Theme::light;
        info.title = title_impl();
        return info;
    }
    std::vector<MonitorInfo> monitors_impl() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
            out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
        return out;
    }
    std::optional<MonitorInfo> current_monitor_impl() const override {
        GdkWindow* gdk = m_state->destroyed ? nullptr : gtk_widget_get_window(m_state->window);
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
        if (!monitor)
            return std::nullopt;
        return monitor_info(monitor);
    }
    std::optional<std::pair<int, int>> cursor_position_impl() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return std::nullopt;
        int x = 0, y = 0;
        GdkScreen* screen = nullptr;
        gdk_device_get_position(pointer, &screen, &x, &y);
        int scale = m_state->destroyed ? 1 : scale_of(m_state->window);
        return std::pair{x * scale, y * scale};
    }
    void toggle_devtools_impl() override {
        if (m_state->destroyed)
            return;
        // The inspector's menu entry comes with the switch, so it is on only once asked for.
        WebKitSettings* settings = webkit_web_view_get_settings(m_state->view);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_state->view);
        if (webkit_web_inspector_get_web_view(inspector)) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
    }

private:
    std::shared_ptr<ViewState> m_state;
};

// The scheme handler's closure, owned by the web context.
struct SchemeBinding {
    std::weak_ptr<ViewState> state;
    std::function<void(SchemeRequest, SchemeResponder)> handler;
    GtkBackend* backend;
};

std::string read_body(WebKitURISchemeRequest* request) {
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream)
        return body;
    char buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    return body;
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
    auto* bytes = new std::string(std::move(response.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {}));
    // The stream reads from `bytes` until it is finalised; tie their lifetimes together.
    g_object_set_data_full(G_OBJECT(stream.get()), "qm-body", bytes,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                          nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

class GtkBackend : public Backend {
public:
    std::atomic<bool> m_loop_ended{false};
    std::thread::id m_loop_thread = std::this_thread::get_id();
    int m_code = 0;

protected:
    int run_impl(std::function<void()> on_ready) override {
        m_loop_thread = std::this_thread::get_id();
        post_impl(std::move(on_ready));
        gtk_main();
        m_loop_ended = true;
        // Drain what is left so that posted closures are freed on this thread.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return m_code;
    }

    bool quit_impl(int code) override {
        if (m_loop_ended)
            return false;
        return post_impl([this, code] {
            if (gtk_main_level() > 0 && !m_quitting) {
                m_quitting = true;
                m_code = code;
                gtk_main_quit();
            }
        });
    }

    bool post_impl(std::function<void()> task) override {
        if (m_loop_ended)
            return false;
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                        free_posted);
        return true;
    }

    bool on_loop_thread_impl() const override {
        return std::this_thread::get_id() == m_loop_thread;
    }

    SchemeUrlForm scheme_url_form_impl() const override { return SchemeUrlForm::own_scheme; }

    Result<std::unique_ptr<NativeWindow>> create_window_impl(const WindowConfig& config,
                                                             WebviewSetup setup,
                                                             BackendCallbacks callbacks) override;

private:
    bool m_quitting = false;
};

std::shared_ptr<ViewState> live(gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    return state && !state->destroyed ? state : nullptr;
}

// Size and place: the toolkit reports both in one event; pages hear of what changed.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto state = live(data);
    if (!state)
        return FALSE;
    int scale = scale_of(widget);
    int width = event->width * scale, height = event->height * scale;
    if (width != state->last_width || height != state->last_height) {
        state->last_width = width;
        state->last_height = height;
        state->report(WindowEvent::resized(width, height));
    }
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x * scale;
        y = frame.y * scale;
    }
    if (x != state->last_x || y != state->last_y) {
        state->last_x = x;
        state->last_y = y;
        state->report(WindowEvent::moved(x, y));
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto state = live(data))
        state->report(WindowEvent::focused());
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto state = live(data))
        state->report(WindowEvent::blurred());
    return FALSE;
}

void on_scale_factor(GtkWidget* widget, GParamSpec*, gpointer data) {
    auto state = live(data);
    if (!state)
        return;
    int scale = scale_of(widget);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    state->report(WindowEvent::scale_changed(scale, width * scale, height * scale));
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
    if (auto state = live(data))
        state->report(WindowEvent::theme_changed(prefers_dark() ? Theme::dark : Theme::light));
}

// The close goes ahead; pages are only told.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto state = live(data))
        state->report(WindowEvent::close_requested());
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<ViewState>*>(data);
    if (auto state = weak->lock()) {
        if (GtkSettings* settings = gtk_settings_get_default()) {
            for (gulong id : state->theme_handlers)
                g_signal_handler_disconnect(settings, id);
        }
        state->theme_handlers.clear();
        state->destroyed = true;
        if (state->callbacks.on_window_destroyed)
            state->callbacks.on_window_destroyed(state->config.label);
    }
}

bool has_attachment_disposition(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers)
        return false;
    char* disposition = nullptr;
    bool attachment =
        soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
        disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

bool filter_allows(ViewState& state, const std::string& url) {
    return !state.config.on_navigation ||
           state.config.on_navigation(url) == NavigationDecision::allow;
}

bool is_own_scheme(const ViewState& state, std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view scheme = url.substr(0, colon);
    for (const auto& entry : state.setup.schemes) {
        if (iequals(entry.first, scheme))
            return true;
    }
    return false;
}

// The navigation filter is for the main frame only: a page may embed frames of other hosts.
// The engine asks for a navigation action of every frame alike and does not say which frame it
// is for (webkit_navigation_action_get_frame_name names only the target of a new window), so
// the main frame is judged where the engine does tell it apart: the web view's address while
// its load is pending, which follows the main frame alone, start and redirects alike; its
// response, the one policy decision that knows the main frame; and its failure, for an address
// the engine refuses before it starts. The address lags behind "load started" for a link to
// another site, so the start itself judges nothing until the address moves off the page shown.
// The cost: by the time a refused main-frame load is stopped, its request may have gone out;
// its answer is never shown.
void judge_main_frame(ViewState& state, WebKitWebView* view, const std::string& url) {
    if (state.main_load_refused || url.empty() || url == state.judged_url)
        return;
    state.judged_url = url;
    // The filter's verdict depends on the address alone; asking again would only open the
    // address a second time.
    if (url == state.refused_url || !filter_allows(state, url)) {
        state.main_load_refused = true;
        webkit_web_view_stop_loading(view);
    }
}

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state || state->destroyed)
        return;
    std::string url = view_uri(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            state->main_load_pending = true;
            state->main_load_refused = false;
            state->judged_url.clear();
            if (url != state->committed_url)
                judge_main_frame(*state, view, url);
            break;
        case WEBKIT_LOAD_REDIRECTED:
            judge_main_frame(*state, view, url);
            break;
        case WEBKIT_LOAD_COMMITTED:
            state->committed_url = url;
            state->main_load_pending = false;
            break;
        case WEBKIT_LOAD_FINISHED:
            state->main_load_pending = false;
            break;
    }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state || state->destroyed || !state->main_load_pending)
        return;
    // A failed load puts the address back to the page shown; that one needs no judging.
    if (std::string url = view_uri(view); url != state->committed_url)
        judge_main_frame(*state, view, url);
}

// A refused main-frame load ends in a failure: the window keeps its page instead of showing
// the engine's error page. A load that failed on the way to its server shows the program's own
// page in its place, as that address's content, so that reloading it is trying again.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state || state->destroyed)
        return FALSE;
    std::string url = failing_uri ? failing_uri : "";
    judge_main_frame(*state, view, url);
    if (state->main_load_refused)
        return TRUE;
    if (!state->config.on_load_failed)
        return FALSE;
    bool tls_failed = !url.empty() && url == state->tls_failed_url;
    state->tls_failed_url.clear();
    auto network = g_network_monitor_get_network_available(g_network_monitor_get_default())
                       ? gtk::NetworkState::available
                       : gtk::NetworkState::unavailable;
    auto cause = gtk::load_failure_cause(error, network,
                                         tls_failed ? gtk::TlsFailure::yes : gtk::TlsFailure::no);
    if (!cause)
        return FALSE;
    auto page = state->config.on_load_failed(LoadFailure{url, *cause});
    if (!page)
        return FALSE;
    webkit_web_view_load_alternate_html(view, page->c_str(), url.c_str(), url.c_str());
    return TRUE;
}

// Remembered for the load failure that follows; no exception is ever made for the certificate.
gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate*,
                                        GTlsCertificateFlags, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (state && !state->destroyed)
        state->tls_failed_url = failing_uri ? failing_uri : "";
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
            const char* uri = webkit_uri_response_get_uri(response);
            judge_main_frame(*state, view, uri ? uri : "");
            if (state->main_load_refused) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
            has_attachment_disposition(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A new window is top-level by nature. The shell has one window: an allowed web address
        // opens in it, anything else (window.open('') and the like) is dropped.
        webkit_policy_decision_ignore(decision);
        NavigationDecision filter =
            filter_allows(*state, url) ? NavigationDecision::allow : NavigationDecision::cancel;
        if (new_window_action(url, filter) == NewWindowAction::navigate_here)
            webkit_web_view_load_uri(view, url.c_str());
        return TRUE;
    }
    // What a person starts (a clicked link, a submitted form) is judged before its request
    // leaves, so a one-time link to another host is opened once, by the browser. Inside a frame
    // of another host the same click goes to the browser too, which is where such a page's own
    // links belong in a window without navigation controls.
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    bool started_by_user = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                           kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                           kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
                           webkit_navigation_action_is_user_gesture(action);
    // The address may have been judged already through the load's own events, which can come
    // first for a redirect.
    if (started_by_user && state->main_load_refused && url == state->judged_url) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (started_by_user && !filter_allows(*state, url)) {
        // A redirect of a clicked link comes here too, within a load already started: that
        // load's later events must not hand the same address on a second time.
        state->refused_url = url;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Frames of any host are left to load, except the shell's own pages inside a page of
    // another origin: those stay the shell's, as they are for the main frame.
    if (is_own_scheme(*state, url) && !state->committed_url.empty() &&
        !is_own_scheme(*state, state->committed_url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

// Download bookkeeping: "failed" is followed by "finished", so the failure is remembered.
struct DownloadState {
    std::weak_ptr<ViewState> view;
    bool failed = false;
    std::string reserved;  // the file made to hold the name, until the engine writes it
};

// The user's download folder, as the engine itself would pick it.
std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string path = folder ? folder : g_get_home_dir();
    g_mkdir_with_parents(path.c_str(), 0700);
    return path;
}

// The engine's own choice refuses a name that is taken and, in failing, deletes the file that
// had it. So the name is taken here first, by creating the file, and the engine is then allowed
// to write over that empty file of ours and nothing else.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    auto path = gtk::reserve_download_file(download_folder(), suggested ? suggested : "");
    if (!path) {
        std::fprintf(stderr, "download refused: %s\n", path.error().message.c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    dl->reserved = *path;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path->c_str());
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    dl->failed = true;
    // A download that fails before the engine opens its file leaves the empty reservation.
    struct stat info {};
    if (!dl->reserved.empty() && lstat(dl->reserved.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == 0) {
        unlink(dl->reserved.c_str());
    }
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    auto state = dl->view.lock();
    if (!state || !state->config.on_download)
        return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    WebKitURIRequest* request = webkit_download_get_request(download);
    event.url = request ? webkit_uri_request_get_uri(request) : "";
    event.success = !dl->failed;
    if (const char* destination = webkit_download_get_destination(download)) {
        // Older engines report a file URI, newer ones a path.
        if (g_str_has_prefix(destination, "file://")) {
            GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
            if (path)
                event.path = path.get();
        } else {
            event.path = destination;
        }
    }
    state->config.on_download(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state)
        return;
    if (state->config.on_download) {
        DownloadEvent event;
        event.kind = DownloadEvent::Kind::requested;
        WebKitURIRequest* request = webkit_download_get_request(download);
        event.url = request ? webkit_uri_request_get_uri(request) : "";
        if (!state->config.on_download(event)) {
            webkit_download_cancel(download);
            return;
        }
    }
    auto* dl = new DownloadState{state, false, {}};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), dl);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), dl);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(on_download_finished), dl,
        [](gpointer p, GClosure*) { delete static_cast<DownloadState*>(p); }, GConnectFlags(0));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto state = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
    if (!state || state->destroyed || !state->setup.on_message)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    GCharPtr text(jsc_value_to_string(value));
    const char* uri = webkit_web_view_get_uri(state->view);
    state->setup.on_message(text.get(), uri ? uri : "");
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    auto state = binding->state.lock();
    if (!state || state->destroyed) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the web view is gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            req.headers[name] = value;
    }
    req.body = read_body(request);

    g_object_ref(request);
    auto held = std::shared_ptr<WebKitURISchemeRequest>(
        request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    GtkBackend* backend = binding->backend;
    std::weak_ptr<ViewState> weak = state;
    SchemeResponder respond = [held, backend, weak](SchemeResponse response) {
        auto deliver = [held, weak, response = std::move(response)]() mutable {
            if (auto alive = weak.lock(); alive && !alive->destroyed)
                finish_request(held.get(), std::move(response));
        };
        if (backend->on_loop_thread()) {
            deliver();
        } else {
            backend->post(std::move(deliver));
        }
    };
    binding->handler(std::move(req), std::move(respond));
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window_impl(const WindowConfig& config,
                                                                     WebviewSetup setup,
                                                                     BackendCallbacks callbacks) {
    auto state = std::make_shared<ViewState>();
    state->config = config;
    state->setup = std::move(setup);
    state->callbacks = std::move(callbacks);
    auto weak_for = [&state] { return new std::weak_ptr<ViewState>(state); };
    auto free_weak = [](gpointer p, GClosure*) {
        delete static_cast<std::weak_ptr<ViewState>*>(p);
    };

    // The web view keeps cookies, storage and caches in a folder named after the identifier.
    std::string name =
        state->setup.data_directory_name.empty() ? "app" : state->setup.data_directory_name;
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    // The data folder alone keeps storage but not cookies: without a store of their own they
    // live in memory and a sign-in is lost at every start.
    GCharPtr cookie_file(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookie_file.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(manager.get()));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    for (auto& [scheme, handler] : state->setup.schemes) {
        auto* binding = new SchemeBinding{state, handler, this};
        webkit_web_context_register_uri_scheme(
            context.get(), scheme.c_str(), on_scheme_request, binding,
            [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
        // Pages of the hosted origin reach these schemes with fetch(): they must be CORS-capable
        // and count as secure, or mixed-content rules would block them from https pages.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    g_signal_connect_data(context.get(), "download-started", G_CALLBACK(on_download_started),
                          weak_for(), free_weak, GConnectFlags(0));

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The message channel: window.ipc.postMessage(text), frozen so a page cannot swap it.
    std::string channel =
        "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function "
        "(message) {"
        " window.webkit.messageHandlers.ipc.postMessage(message); } }), writable: false, "
        "configurable: false,"
        " enumerable: false });";
    std::vector<std::string> scripts{channel};
    scripts.insert(scripts.end(), state->setup.init_scripts.begin(),
                   state->setup.init_scripts.end());
    for (const auto& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    g_signal_connect_data(content.get(), "script-message-received::ipc",
                          G_CALLBACK(on_script_message), weak_for(), free_weak, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content.get(), "ipc");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    state->view = view;
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), weak_for(),
                          free_weak, GConnectFlags(0));
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), weak_for(), free_weak,
                          GConnectFlags(0));
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), weak_for(), free_weak,
                          GConnectFlags(0));
    g_signal_connect_data(view, "load-failed-with-tls-errors",
                          G_CALLBACK(on_load_failed_with_tls_errors), weak_for(), free_weak,
                          GConnectFlags(0));
    g_signal_connect_data(view, "notify::uri", G_CALLBACK(on_uri_changed), weak_for(), free_weak,
                          GConnectFlags(0));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable == Resizable::yes);
    if (config.centered == Centered::yes)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (const WindowIcon* icon = state->setup.icon.get(); icon && !icon->rgba.empty()) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), weak_for(), free_weak,
                          GConnectFlags(0));
    g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), weak_for(),
                          free_weak, GConnectFlags(0));
    g_signal_connect_data(window, "focus-in-event", G_CALLBACK(on_focus_in), weak_for(), free_weak,
                          GConnectFlags(0));
    g_signal_connect_data(window, "focus-out-event", G_CALLBACK(on_focus_out), weak_for(),
                          free_weak, GConnectFlags(0));
    g_signal_connect_data(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), weak_for(),
                          free_weak, GConnectFlags(0));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), weak_for(), free_weak,
                          GConnectFlags(0));
    // The theme is the desktop's; the handlers go with the window.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        for (const char* property :
             {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
            state->theme_handlers.push_back(g_signal_connect_data(
                settings, property, G_CALLBACK(on_theme), weak_for(), free_weak, GConnectFlags(0)));
        }
    }
    webkit_web_view_load_uri(view, config.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return std::unique_ptr<NativeWindow>(std::make_unique<GtkNativeWindow>(state));
}

}  // namespace

Result<std::unique_ptr<Backend>> make_platform_backend() {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("failed to initialize GTK: no display available");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>());
}

}  // namespace qm::shell
