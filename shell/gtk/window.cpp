#include "shell/gtk/window.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "os/gobject_ptr.hpp"

namespace qm::shell::gtk {
namespace {

using os::GObjectPtr;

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
    // One close however many calls: the first one's delete event ends the window.
    void close_impl() override {
        // An unrealized window queues nothing, and stays closable.
        if (!gtk_widget_get_realized(m_state->window) || std::exchange(m_state->closing, true))
            return;
        gtk_window_close(GTK_WINDOW(m_state->window));
    }
    void minimize_impl() override { gtk_window_iconify(GTK_WINDOW(m_state->window)); }
    void start_dragging_impl() override {
        // A system move under the pointer, as if the title bar had been pressed.
        GdkDisplay* display = gtk_widget_get_display(m_state->window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return;
        // Only while the primary button is down, as a press on a title bar would: a move begun
        // without one follows the pointer until the next click, so a page could pin the window
        // to it. X maps the primary button to button 1 for left-handed users too.
        // And only for a press on this window: the button's state is the whole display's, so
        // a page's timer would otherwise move the window along with a press on another one.
        GdkModifierType buttons{};
        gdk_device_get_state(pointer, gtk_widget_get_window(m_state->window), nullptr, &buttons);
        if ((buttons & GDK_BUTTON1_MASK) == 0 || !m_state->pressed_here)
            return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The move takes the press: its release goes to the window manager, not to us.
        m_state->pressed_here = false;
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
    void count_tables_impl(const std::string& prefix, TableSizes& out) const override {
        out[prefix + "open scheme requests"] = m_state->open_scheme_requests.load();
        out[prefix + "downloads in flight"] = m_state->downloads_in_flight.load();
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
    if (auto state = live(data)) {
        // A press elsewhere took the focus; whatever was pressed here is over.
        state->pressed_here = false;
        state->report(WindowEvent::blurred());
    }
    return FALSE;
}

// Seen before the web view's own handlers, which keep the events to themselves.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (auto state = live(data); state && event->button == GDK_BUTTON_PRIMARY)
        state->pressed_here = event->type != GDK_BUTTON_RELEASE;
    return FALSE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto state = live(data))
        state->pressed_here = false;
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

// The user closes the window (its close button, Alt+F4, the window manager; a page's close
// command comes this way too): the page is asked first, as a browser tab asks it, and the window
// stays until the engine says the page let it go. A page that is gone (its web process ended)
// lets it go at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto state = live(data);
    if (!state)
        return FALSE;
    // The delete event a close queued has arrived: a later close queues one of its own.
    state->closing = false;
    state->report(WindowEvent::close_requested());
    webkit_web_view_try_close(state->view);
    return TRUE;
}

// The one way a window ends by the hand of its user or its page: the page let a close go ahead
// (its beforeunload kept nothing), or a page closed a window it opened. The program's own ends
// (exit, restart, the updater's hand-over) never come here and ask nothing.
void on_view_close(WebKitWebView*, gpointer data) {
    if (auto state = live(data))
        gtk_widget_destroy(state->window);
}

void on_destroy(GtkWidget*, gpointer data) {
    if (auto state = held(data)) {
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

}  // namespace

GtkWidget* make_toplevel(ViewState& state) {
    const WindowConfig& config = state.config;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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
    if (const WindowIcon* icon = state.setup.icon.get(); icon && !icon->rgba.empty()) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
    return window;
}

void connect_window_events(const std::shared_ptr<ViewState>& state) {
    GtkWidget* window = state->window;
    connect_weak(window, "destroy", G_CALLBACK(on_destroy), state);
    connect_weak(window, "configure-event", G_CALLBACK(on_configure), state);
    connect_weak(window, "focus-in-event", G_CALLBACK(on_focus_in), state);
    connect_weak(window, "focus-out-event", G_CALLBACK(on_focus_out), state);
    connect_weak(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), state);
    connect_weak(window, "delete-event", G_CALLBACK(on_delete), state);
    GtkWidget* view = GTK_WIDGET(state->view);
    connect_weak(view, "close", G_CALLBACK(on_view_close), state);
    connect_weak(view, "button-press-event", G_CALLBACK(on_button), state);
    connect_weak(view, "button-release-event", G_CALLBACK(on_button), state);
    connect_weak(view, "grab-broken-event", G_CALLBACK(on_grab_broken), state);
    // The theme is the desktop's; the handlers go with the window.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        for (const char* property :
             {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
            state->theme_handlers.push_back(
                connect_weak(settings, property, G_CALLBACK(on_theme), state));
        }
    }
}

std::unique_ptr<NativeWindow> make_native_window(std::shared_ptr<ViewState> state) {
    return std::make_unique<GtkNativeWindow>(std::move(state));
}

}  // namespace qm::shell::gtk
