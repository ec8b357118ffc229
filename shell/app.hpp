#pragma once
// The window shell: application builder and handle, plugins, windows, events, the async
// runtime, resource tables and the process's end. Portable; the system parts sit behind Backend.
// It knows nothing of page commands: the bridge adds those to each web view as it is created.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"
#include "shell/window_values.hpp"

namespace qm::shell {

class AppCore;
class AppHandle;

// A window with its single web view. Shared with worker threads; everything that touches the
// native window is posted to the loop and does nothing once the window is gone.
class Window : public std::enable_shared_from_this<Window> {
public:
    Window(std::string label, std::weak_ptr<AppCore> app)
        : m_label(std::move(label)), m_app(std::move(app)) {}

    [[nodiscard]] const std::string& label() const { return m_label; }
    // Same label as the window: each window has exactly one web view.
    [[nodiscard]] const std::string& webview_label() const { return m_label; }
    [[nodiscard]] ResourceTable& window_resources() { return m_window_resources; }
    [[nodiscard]] ResourceTable& webview_resources() { return m_webview_resources; }
    [[nodiscard]] bool alive() const;

    // Loop thread only; the native window, or null once it is gone.
    [[nodiscard]] NativeWindow* native() const { return m_native.get(); }

    // Thread-safe: each runs on the loop thread, or not at all when the window is gone.
    void run_on_loop(std::function<void(NativeWindow&)> task);
    void eval(std::string script);

    // The top-level document the web view shows, counted from 0: each navigation to a new
    // document (not a same-document one) counts one more. Thread-safe.
    [[nodiscard]] uint64_t document() const { return m_document.load(); }
    // Like eval, but only into `document`: a reply or message meant for a page that has gone
    // never reaches the one that replaced it.
    void eval_in(uint64_t document, std::string script);

    // Loop thread: navigate now; fails with the engine's text.
    [[nodiscard]] Result<void> navigate(const std::string& url);

    // Loop thread, before the first document (a web view extension): `hook` runs on the loop
    // each time the web view starts a new document, with its number, so that what belonged to
    // the pages before it goes at once rather than when someone next looks.
    void on_new_document(std::function<void(uint64_t document)> hook);

private:
    friend class AppCore;
    friend class AppHandle;
    std::string m_label;
    std::weak_ptr<AppCore> m_app;
    std::unique_ptr<NativeWindow> m_native;
    ResourceTable m_window_resources;
    ResourceTable m_webview_resources;
    std::atomic<uint64_t> m_document{0};
    std::vector<std::function<void(uint64_t)>> m_document_hooks;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string name() const = 0;
    // Runs while the application is built, in registration order, before any window exists.
    [[nodiscard]] virtual Result<void> initialize(AppHandle& app);
    // Scripts every page of every web view gets at document creation.
    [[nodiscard]] virtual std::vector<std::string> init_scripts() const { return {}; }
};

using SetupHook = std::function<Result<void>(AppHandle&)>;
// Adds schemes, scripts and the message channel to each web view as it is created, given the
// window that will hold it. The application owns the extension and what it adds: they hold the
// application and the window weakly.
using WebviewExtension =
    std::function<void(const AppHandle&, const std::shared_ptr<Window>&, WebviewSetup&)>;
using EventHandler = std::function<void(const std::string& payload_json)>;
// Adds an extension's tables to the application's count (AppHandle::table_sizes).
using TableCounter = std::function<void(TableSizes&)>;
// Receives every emitted event with its target, to deliver it to page listeners; runs on the
// emitting thread.
using EventSink = std::function<void(const AppHandle& app, const EventTarget& target,
                                     const std::string& event, const Json& payload)>;

enum class ProcessEnd { exit, restart };

// Cheap, clonable handle to the running application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    [[nodiscard]] Backend& backend() const;
    // The plugins' names in registration order.
    [[nodiscard]] std::vector<std::string> plugin_names() const;

    void spawn(std::function<void()> task) const;
    // Thread-safe; false when the loop is gone.
    bool post(std::function<void()> task) const;

    // Loop thread.
    [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) const;
    [[nodiscard]] std::shared_ptr<Window> get_window(const std::string& label) const;
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;

    // Events, one system for the program and its pages. The program's own listeners hear
    // events for every listener and those for the application (targets `any` and `app`);
    // the event sink (the bridge) carries every event to the page listeners it admits.
    // Listeners run on the emitting thread.
    uint64_t listen(const std::string& event, EventHandler handler) const;
    void unlisten(uint64_t id) const;
    void emit(const std::string& event, const Json& payload) const;
    void emit_to(const EventTarget& target, const std::string& event, const Json& payload) const;

    // Services that plugins offer to the program, by type. A plugin's service holds the
    // application weakly (the application holds the service).
    template <class T>
    void manage(std::shared_ptr<T> service) const {
        set_service(typeid(T), std::move(service));
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<T> service() const {
        return std::static_pointer_cast<T>(get_service(typeid(T)));
    }

    [[nodiscard]] ResourceTable& resources() const;

    // Loop thread: the size of every table kept for the application, its windows and their
    // pages (see TableSizes).
    [[nodiscard]] TableSizes table_sizes() const;

    // End the loop with `code`; acts at once when the loop can no longer be reached.
    void exit(int code) const;
    // End the loop and relaunch this executable with the same arguments.
    void restart() const;
    // Releases every resource table and posts one message per window to the loop; run just
    // before the process is ended from outside the loop (the updater's hand-over).
    void cleanup_before_exit() const;
    // Ends the process now with `code`, from any thread.
    [[noreturn]] void end_process(int code) const;

    [[nodiscard]] bool valid() const { return m_core != nullptr; }
    [[nodiscard]] const std::vector<std::string>& args() const;

private:
    friend class WeakAppHandle;
    void set_service(std::type_index type, std::shared_ptr<void> service) const;
    [[nodiscard]] std::shared_ptr<void> get_service(std::type_index type) const;
    std::shared_ptr<AppCore> m_core;
};

// A handle that does not keep the application alive: for whatever the application itself owns
// or that outlives a call (scheme and message handlers, listeners, plugin hooks), so that no
// cycle with it exists.
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(const AppHandle& app) : m_core(app.m_core) {}
    // An invalid handle (valid() is false) once the application is gone.
    [[nodiscard]] AppHandle lock() const { return AppHandle(m_core.lock()); }

private:
    std::weak_ptr<AppCore> m_core;
};

class AppBuilder {
public:
    AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& webview_extension(WebviewExtension extension);
    AppBuilder& event_sink(EventSink sink);
    AppBuilder& table_counter(TableCounter counter);
    // Folder under the user's data directory where web views keep their data.
    AppBuilder& data_directory(std::string name);
    AppBuilder& window_icon(WindowIcon icon);
    AppBuilder& backend(std::unique_ptr<Backend> backend);
    AppBuilder& args(std::vector<std::string> args);  // command line, program path first
    // How a restart starts the successor (default: the running executable); tests replace it.
    AppBuilder& relauncher(std::function<Result<void>(const std::vector<std::string>&)> relaunch);

    // Builds and runs. Returns only with a start-up error; otherwise the process ends inside.
    [[nodiscard]] Error run();
    // For tests: builds, runs the loop, cleans up, and returns the exit status instead of
    // ending the process. A restart is reported through `ended_by`.
    [[nodiscard]] Result<int> run_returning(ProcessEnd* ended_by = nullptr);

private:
    std::vector<std::shared_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    std::vector<WebviewExtension> m_extensions;
    EventSink m_event_sink;
    std::vector<TableCounter> m_table_counters;
    std::string m_data_directory;
    std::shared_ptr<const WindowIcon> m_window_icon;
    std::unique_ptr<Backend> m_backend;
    std::vector<std::string> m_args;
    std::function<Result<void>(const std::vector<std::string>&)> m_relaunch;
};

// Exit code the loop carries for a restart; never the process's status.
inline constexpr int kRestartExitCode = 2147483647;

}  // namespace qm::shell
