#pragma once
// What the parts of the GTK backend share about one window: its configuration, the toolkit's
// window and the web view. Signal handlers hold a weak reference to it, so an event or a reply
// that arrives after the window closed does nothing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace qm::shell::gtk {

// The main frame's load, as the navigation filter saw it (see navigation.cpp).
struct MainFrameLoad {
    std::string committed_url;  // the document the main frame shows
    std::string judged_url;     // the last address of the current load put to the filter
    bool pending = false;
    bool refused = false;
    std::string refused_url;     // the last address refused before its request left
    std::string tls_failed_url;  // the address whose load last failed its TLS handshake
};

struct ViewState {
    WebviewSetup setup;
    WindowConfig config;
    BackendCallbacks callbacks;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool destroyed = false;
    // A window a page opened (window.open, a link's new-window target): no scripts, no message
    // channel, no callbacks to the shell; its toplevel holds this state.
    bool popup = false;
    // A close was asked for and its delete event is on its way: the toolkit queues one per call
    // and tracks only the last, so a second call's would reach the window after it is freed.
    bool closing = false;
    // The primary button went down on this window and has not come up since: the only press a
    // page may turn into a move of the window.
    bool pressed_here = false;
    MainFrameLoad load;
    // The message channel's sender: the document this web view shows, named by a random text
    // in the channel's script world (messages.cpp). Windows a page opened share the opener's
    // scripts and channel; their documents have names of their own, which this one is not.
    // Until the name is read, what the channel brings waits (bounded).
    std::string channel_document;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> channel_waiting;
    // Addresses whose answer a frame's navigation turned into a download, until the download
    // starts: the engine does not say which frame a download is for. Bounded: a page's frames
    // cannot grow it without end.
    std::vector<std::string> frame_downloads;
    // What the window events last reported, so that only changes are reported.
    int last_width = -1, last_height = -1;
    int last_x = INT_MIN, last_y = INT_MIN;
    std::vector<gulong> theme_handlers;  // on the desktop's settings, which outlive the window
    // For the table count: scheme requests handed to a handler and not yet let go of (answered
    // or dropped), and downloads the engine has not finished. Let go of on any thread.
    std::atomic<size_t> open_scheme_requests{0};
    std::atomic<size_t> downloads_in_flight{0};

    void report(const WindowEvent& event) {
        if (!destroyed && callbacks.on_window_event)
            callbacks.on_window_event(config.label, event);
    }
};

// The state behind a signal's data, even once its window is destroyed; none once it is freed.
[[nodiscard]] inline std::shared_ptr<ViewState> held(gpointer data) {
    return static_cast<std::weak_ptr<ViewState>*>(data)->lock();
}

// The state behind a signal's data while its window lives.
[[nodiscard]] inline std::shared_ptr<ViewState> live(gpointer data) {
    auto state = held(data);
    return state && !state->destroyed ? state : nullptr;
}

// Connects a handler whose data is a weak reference to `state`, freed with the connection.
inline gulong connect_weak(gpointer instance, const char* signal, GCallback handler,
                           const std::shared_ptr<ViewState>& state) {
    return g_signal_connect_data(
        instance, signal, handler, new std::weak_ptr<ViewState>(state),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<ViewState>*>(p); },
        GConnectFlags(0));
}

}  // namespace qm::shell::gtk
