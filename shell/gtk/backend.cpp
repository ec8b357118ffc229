// Backend on GTK 3 and WebKitGTK (webkit2gtk-4.1): one GtkWindow holding one WebKitWebView per
// window, each with its own web context so that its custom schemes are its own.
//
// This file holds the loop and the making of windows; the window, the web view, navigation
// judging, downloads, scheme requests and the message channel have files of their own.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "shell/backend.hpp"
#include "shell/gtk/view_state.hpp"
#include "shell/gtk/web_view.hpp"
#include "shell/gtk/window.hpp"

namespace qm::shell {
namespace {

// Heap-held closure for GLib sources.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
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
    bool loads_web_process_extensions_impl() const override { return true; }

    Result<std::unique_ptr<NativeWindow>> create_window_impl(const WindowConfig& config,
                                                             WebviewSetup setup,
                                                             BackendCallbacks callbacks) override;

private:
    bool m_quitting = false;
};

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window_impl(const WindowConfig& config,
                                                                     WebviewSetup setup,
                                                                     BackendCallbacks callbacks) {
    auto state = std::make_shared<gtk::ViewState>();
    state->config = config;
    state->setup = std::move(setup);
    state->callbacks = std::move(callbacks);
    WebKitWebView* view = gtk::create_web_view(state, *this);
    state->window = gtk::make_toplevel(*state);
    gtk::connect_window_events(state);
    webkit_web_view_load_uri(view, config.url.c_str());
    gtk_widget_show_all(state->window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return gtk::make_native_window(state);
}

}  // namespace

Result<std::unique_ptr<Backend>> make_platform_backend() {
    // The engine serves its inspector to whoever connects when these name an address: the
    // page, its storage and a console that runs script in it, the invoke key among what it
    // shows. A release build has no developer tools, whatever its environment says; read when
    // the engine starts, so cleared before anything of it runs.
    if constexpr (!kDeveloperTools) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    if (!gtk_init_check(nullptr, nullptr))
        return fail("failed to initialize GTK: no display available");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>());
}

}  // namespace qm::shell
