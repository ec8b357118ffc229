#pragma once
// The platform seam: what the portable shell needs of a system's window toolkit and web engine.
// Public methods are non-virtual and forward to the *_impl virtuals, so that common checks and
// logging live in one place for every backend.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/scheme_request.hpp"
#include "shell/window_values.hpp"

namespace qm::shell {

// Developer tools show the page's injected scripts, the invoke key among them, and run any
// script in the page: development builds only, whatever a page asks.
#ifdef NDEBUG
inline constexpr bool kDeveloperTools = false;
#else
inline constexpr bool kDeveloperTools = true;
#endif

// Answers one custom-scheme request. May be called from any thread, at most once; the backend
// moves the answer to the loop and drops it when the web view is gone. A request whose responder
// is let go of without an answer stays open until its page goes: the page sees neither a reply
// nor a network error (the bridge's answer to a call with a wrong invoke key).
using SchemeResponder = std::function<void(SchemeResponse)>;
// Serves one custom scheme of a web view; called on the loop thread.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Everything a web view is set up with before its first document loads.
struct WebviewSetup {
    std::string window_label;
    std::string webview_label;
    std::string start_url;                  // the URL the web view is created on
    std::vector<std::string> init_scripts;  // top frame, at document creation, in order
    // WindowConfig::document_origins: the only origins whose documents get the scripts and the
    // message channel; empty: every document.
    std::vector<std::string> document_origins;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;  // by scheme name
    // window.ipc.postMessage(text): the text and the origin of the document that posted it, as
    // the engine tells it (a URL where the engine names the document by its address); loop
    // thread.
    std::function<void(std::string message, std::string page_url)> on_message;
    std::string data_directory_name;         // folder under the user's data directory
    std::shared_ptr<const WindowIcon> icon;  // none: the system's default
};

// One native window with its single web view. Owned by the loop thread; every method must be
// called there. Once the native window is destroyed, every method does nothing: navigate()
// fails with "window not found", the queries answer false or empty text.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    [[nodiscard]] Result<void> navigate(const std::string& url) {
        if (is_destroyed_impl())
            return fail("window not found");
        return navigate_impl(url);
    }
    void eval(const std::string& script) {
        if (!is_destroyed_impl())
            eval_impl(script);
    }
    [[nodiscard]] std::string current_url() const {
        return is_destroyed_impl() ? std::string() : current_url_impl();
    }
    void close() {
        if (!is_destroyed_impl())
            close_impl();
    }
    void minimize() {
        if (!is_destroyed_impl())
            minimize_impl();
    }
    void start_dragging() {
        if (!is_destroyed_impl())
            start_dragging_impl();
    }
    void toggle_maximize() {
        if (!is_destroyed_impl())
            toggle_maximize_impl();
    }
    [[nodiscard]] bool is_resizable() const { return !is_destroyed_impl() && is_resizable_impl(); }
    [[nodiscard]] bool is_maximized() const { return !is_destroyed_impl() && is_maximized_impl(); }
    [[nodiscard]] bool is_minimized() const { return !is_destroyed_impl() && is_minimized_impl(); }
    [[nodiscard]] std::string title() const {
        return is_destroyed_impl() ? std::string() : title_impl();
    }
    // For the window getters of pages. A backend that reads nothing more answers from the
    // getters above.
    [[nodiscard]] WindowInfo info() const { return info_impl(); }
    [[nodiscard]] std::vector<MonitorInfo> monitors() const { return monitors_impl(); }
    // The monitor that holds most of the window; none when the backend cannot tell.
    [[nodiscard]] std::optional<MonitorInfo> current_monitor() const {
        return current_monitor_impl();
    }
    // The pointer in screen coordinates, physical pixels.
    [[nodiscard]] std::optional<std::pair<int, int>> cursor_position() const {
        return cursor_position_impl();
    }
    void toggle_devtools() {
        if (kDeveloperTools && !is_destroyed_impl())
            toggle_devtools_impl();
    }
    // Adds the backend's own tables of this window to `out`, each name after `prefix`.
    void count_tables(const std::string& prefix, TableSizes& out) const {
        count_tables_impl(prefix, out);
    }

protected:
    // True once the native window is gone (closed by the user or a page).
    virtual bool is_destroyed_impl() const { return false; }
    virtual Result<void> navigate_impl(const std::string& url) = 0;
    virtual void eval_impl(const std::string& script) = 0;
    virtual std::string current_url_impl() const = 0;
    virtual void close_impl() = 0;
    virtual void minimize_impl() = 0;
    virtual void start_dragging_impl() = 0;
    virtual void toggle_maximize_impl() = 0;
    virtual bool is_resizable_impl() const = 0;
    virtual bool is_maximized_impl() const = 0;
    virtual bool is_minimized_impl() const = 0;
    virtual std::string title_impl() const = 0;
    virtual WindowInfo info_impl() const {
        WindowInfo info;
        info.resizable = is_resizable();
        info.maximized = is_maximized();
        info.minimized = is_minimized();
        info.title = title();
        return info;
    }
    virtual std::vector<MonitorInfo> monitors_impl() const { return {}; }
    virtual std::optional<MonitorInfo> current_monitor_impl() const { return std::nullopt; }
    virtual std::optional<std::pair<int, int>> cursor_position_impl() const { return std::nullopt; }
    virtual void toggle_devtools_impl() {}
    virtual void count_tables_impl(const std::string&, TableSizes&) const {}
};

struct BackendCallbacks {
    // The user or a page closed the window; the native window is gone after this returns.
    std::function<void(const std::string& label)> on_window_destroyed;
    // The window was resized, moved, focused, …: the backend calls this on the loop thread
    // whenever the system tells it, with the window's label. The shell makes page events of
    // them; "destroyed", "window-created" and "webview-created" it emits itself.
    std::function<void(const std::string& label, const WindowEvent& event)> on_window_event;
    // The web view started showing a new top-level document (a same-document navigation is
    // none); loop thread. Replies and listeners of the document before it go with it.
    std::function<void()> on_document_created;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the loop; `on_ready` runs once on the loop thread when it is ready. Returns the code
    // given to quit().
    int run(std::function<void()> on_ready) { return run_impl(std::move(on_ready)); }
    // Thread-safe: ends the loop with `code`. Returns false when the loop can no longer be reached.
    bool quit(int code) { return quit_impl(code); }
    // Thread-safe: runs `task` on the loop thread. Returns false when the loop is gone.
    bool post(std::function<void()> task) { return post_impl(std::move(task)); }
    [[nodiscard]] bool on_loop_thread() const { return on_loop_thread_impl(); }
    // Loop thread only.
    [[nodiscard]] Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                                      WebviewSetup setup,
                                                                      BackendCallbacks callbacks) {
        return create_window_impl(config, std::move(setup), std::move(callbacks));
    }
    // How this system's web views reach custom schemes.
    [[nodiscard]] SchemeUrlForm scheme_url_form() const { return scheme_url_form_impl(); }
    // Whether the engine's web processes load WindowConfig::web_process_extensions (WebKitGTK).
    // The others judge every navigation before its request and load none.
    [[nodiscard]] bool loads_web_process_extensions() const {
        return loads_web_process_extensions_impl();
    }
    // The origin of a custom scheme's pages ("shell://localhost", "http://shell.localhost").
    [[nodiscard]] std::string scheme_origin(std::string_view scheme) const {
        return shell::scheme_origin(scheme_url_form(), scheme);
    }

protected:
    virtual int run_impl(std::function<void()> on_ready) = 0;
    virtual bool quit_impl(int code) = 0;
    virtual bool post_impl(std::function<void()> task) = 0;
    virtual bool on_loop_thread_impl() const = 0;
    virtual Result<std::unique_ptr<NativeWindow>> create_window_impl(
        const WindowConfig& config, WebviewSetup setup, BackendCallbacks callbacks) = 0;
    virtual SchemeUrlForm scheme_url_form_impl() const = 0;
    virtual bool loads_web_process_extensions_impl() const { return false; }
};

// The backend this build was configured with (gtk, webview2).
[[nodiscard]] Result<std::unique_ptr<Backend>> make_platform_backend();

}  // namespace qm::shell
