/*
 * Keeps the state of a running desktop shell and carries it from configuration through the event
 * loop to the end of the process. The builder moves its settings into one shared core, initializes
 * the plugins, runs the backend's loop, then stops workers, cleans up and closes windows. Handles
 * share that core, while windows and backend callbacks refer to it weakly, so neither keeps it
 * alive. Work for a native window is posted to the loop, and events go to the program's own
 * listeners and to the event sink. Separate mutexes guard windows, listeners and services, and
 * handlers run with none of them held.
 */
#include "shell/app.hpp"

#include <atomic>
#include <cstdio>

#include "os/process_end.hpp"
#include "os/relaunch.hpp"

namespace qm::shell {

// The state behind every AppHandle.
class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    // Declared first, so destroyed last: members end in reverse order, and the windows, resources
    // and runtime below may still need the backend while they go.
    std::unique_ptr<Backend> backend;
    std::vector<std::shared_ptr<Plugin>> plugins;  // fixed before the loop runs
    std::vector<WebviewExtension> extensions;
    std::string data_directory;
    std::shared_ptr<const WindowIcon> window_icon;
    std::vector<std::string> args;
    std::function<Result<void>(const std::vector<std::string>&)> relaunch = os::relaunch;
    Runtime runtime;
    ResourceTable app_resources;
    // Set before the loop is asked to quit and read in finish, which then relaunches instead of
    // passing on the loop's code.
    std::atomic<bool> restart_requested{false};
    // True from just before the backend's run until finish begins. exit and restart read it to
    // choose between asking the loop to quit and ending the process themselves.
    std::atomic<bool> loop_running{false};

    std::mutex windows_mutex;  // windows are read from worker threads by label
    std::map<std::string, std::shared_ptr<Window>> windows;

    std::mutex events_mutex;
    // Counts up and is not reused, so the first listener gets 1 and an old id cannot remove a
    // newer listener.
    uint64_t next_listener = 1;
    // By id: the event name and its handler. The handler is shared so that an emission under way
    // can still call it after unlisten has erased the entry.
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<EventHandler>>> listeners;
    EventSink event_sink;                      // fixed before the loop runs
    std::vector<TableCounter> table_counters;  // fixed before the loop runs

    std::mutex services_mutex;
    std::map<std::type_index, std::shared_ptr<void>> services;

    // The system's window events as page events, for the window's own listeners. Payloads:
    //   "shell://resize"          {width, height}  inner size, physical pixels
    //   "shell://move"            {x, y}           outer position, physical pixels
    //   "shell://focus", "shell://blur", "shell://close-requested"   null
    //   "shell://scale-change"    {scaleFactor, size: {width, height}}
    //   "shell://theme-changed"   "light" or "dark"
    // and, emitted to every listener: "shell://destroyed", "shell://window-created" and
    // "shell://webview-created" with {label}. A close request is only reported: the window
    // closes as asked.
    void window_event(const std::string& label, const WindowEvent& event) {
        using Kind = WindowEvent::Kind;
        // A new kind needs its own case below: the name becomes a std::string, which must not be
        // built from a null pointer. The payload stays JSON null for kinds that carry no data.
        const char* name = nullptr;
        Json payload = nullptr;
        switch (event.kind) {
            case Kind::resized:
                name = "shell://resize";
                payload = {{"width", event.width}, {"height", event.height}};
                break;
            case Kind::moved:
                name = "shell://move";
                payload = {{"x", event.x}, {"y", event.y}};
                break;
            case Kind::focused:
                name = "shell://focus";
                break;
            case Kind::blurred:
                name = "shell://blur";
                break;
            case Kind::scale_changed:
                name = "shell://scale-change";
                payload = {{"scaleFactor", event.scale_factor},
                           {"size", {{"width", event.width}, {"height", event.height}}}};
                break;
            case Kind::theme_changed:
                name = "shell://theme-changed";
                payload = event.theme == Theme::dark ? "dark" : "light";
                break;
            case Kind::close_requested:
                name = "shell://close-requested";
                break;
        }
        // Addressed to the window, so emit_to passes over the listeners registered with listen and
        // hands the event to the sink alone.
        AppHandle(shared_from_this()).emit_to(EventTarget::window(label), name, payload);
    }

    void window_destroyed(const std::string& label) {
        std::shared_ptr<Window> window;
        bool none_left;
        {
            std::lock_guard lock(windows_mutex);
            auto it = windows.find(label);
            // An unknown label is expected here: close_windows empties the map before the windows
            // end, and their late reports must neither emit an event nor quit again.
            if (it == windows.end())
                return;
            window = it->second;
            windows.erase(it);
            none_left = windows.empty();
        }
        // Cleared by hand because others may still hold the Window, which would otherwise keep its
        // resources alive after the native window has gone.
        window->m_window_resources.clear();
        window->m_webview_resources.clear();
        // The native object is being torn down by the toolkit; release our wrapper on the next
        // turn of the loop rather than from inside its own signal.
        std::shared_ptr<NativeWindow> doomed(std::move(window->m_native));
        // The task does nothing itself; the reference it captured is what keeps the native window
        // until the loop reaches it. The move above left m_native null, so tasks already queued by
        // run_on_loop now skip this window.
        backend->post([doomed] {});
        AppHandle(shared_from_this()).emit("shell://destroyed", Json{{"label", label}});
        // Closing the last window ends the program normally.
        if (none_left)
            backend->quit(0);
    }

    // Reached from finish, from exit without a loop and from cleanup_before_exit, so it must bear
    // being run more than once. The windows stay in the map; their resources and the application's
    // are what is cleared.
    void cleanup() {
        app_resources.clear();
        // Copied so that the clearing happens outside the lock: a resource that looks up a window
        // as it ends would otherwise lock the same mutex twice.
        std::vector<std::shared_ptr<Window>> all;
        {
            std::lock_guard lock(windows_mutex);
            for (auto& [label, w] : windows)
                all.push_back(w);
        }
        for (auto& w : all) {
            w->m_window_resources.clear();
            w->m_webview_resources.clear();
            // One message per window, so anything the toolkit still holds for it is let go on the
            // loop before the process ends.
            backend->post([w] {});
        }
    }

    // Windows still open end on the loop's thread, before the application may end on another
    // (a worker that held the last handle). Outside the lock: a native window's end reports
    // back through window_destroyed, which takes the same lock.
    void close_windows() {
        std::map<std::string, std::shared_ptr<Window>> doomed;
        {
            std::lock_guard lock(windows_mutex);
            // Swapping leaves the map empty at once. The windows held here alone end when `doomed`
            // does, after the inner block has released the lock.
            doomed.swap(windows);
        }
    }

    // Process end after the loop: clean-up, relaunch when asked, then the status.
    int finish(int loop_code, ProcessEnd* ended_by) {
        // First, so that an exit or restart called from here on does not ask a finished loop to
        // quit.
        loop_running = false;
        // Work still queued never starts: the program is ending.
        runtime.stop();
        cleanup();
        // The first argument is the program itself and is dropped: {"app", "--a"} relaunches with
        // {"--a"}. With one argument or none the range is empty, which also avoids stepping past
        // the end of an empty list.
        if (restart_requested) {
            if (ended_by)
                *ended_by = ProcessEnd::restart;
            // A failed relaunch is not reported: the program still ends normally.
            (void)relaunch(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(),
                                                    args.end()));
            // The old process ends with 0, not with the restart code the loop was quit with;
            // `ended_by` is how a caller tells a restart from an exit.
            return 0;
        }
        if (ended_by)
            *ended_by = ProcessEnd::exit;
        return loop_code;
    }
};

// Compares the object as well as the label: once "main" is closed and another "main" is created,
// the old Window still reports false.
bool Window::alive() const {
    auto app = m_app.lock();
    if (!app)
        return false;
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(m_label);
    return it != app->windows.end() && it->second.get() == this;
}

// Queues the task for the loop and returns at once. The weak reference keeps a waiting task from
// prolonging the window's life; if the window or its native part has gone by then, the task is
// dropped without an error.
void Window::run_on_loop(std::function<void(NativeWindow&)> task) {
    auto app = m_app.lock();
    if (!app)
        return;
    std::weak_ptr<Window> weak = weak_from_this();
    app->backend->post([weak, task = std::move(task)] {
        if (auto self = weak.lock(); self && self->m_native)
            task(*self->m_native);
    });
}

// The list has no lock and is walked when a document is created. A webview extension can add its
// hook before the native window exists, and so in time for the first document.
void Window::on_new_document(std::function<void(uint64_t)> hook) {
    m_document_hooks.push_back(std::move(hook));
}

void Window::eval(std::string script) {
    run_on_loop([script = std::move(script)](NativeWindow& native) { native.eval(script); });
}

// Runs the script only if the given document is still the current one: a reply meant for document
// 3 is dropped once a reload has made it 4. The bare `this` holds because run_on_loop keeps the
// window locked while the task runs.
void Window::eval_in(uint64_t document, std::string script) {
    // Judged on the loop, where the count moves: the page may have gone since the reply left.
    run_on_loop([this, document, script = std::move(script)](NativeWindow& native) {
        if (m_document.load() == document)
            native.eval(script);
    });
}

// Unlike eval, this calls the native window directly on the caller's thread, so that the result
// can be returned. It fails before the native window is set and after it is destroyed.
Result<void> Window::navigate(const std::string& url) {
    if (!m_native)
        return fail("window not found");
    return m_native->navigate(url);
}

Result<void> Plugin::initialize(AppHandle&) {
    return {};
}

Backend& AppHandle::backend() const {
    return *m_core->backend;
}
ResourceTable& AppHandle::resources() const {
    return m_core->app_resources;
}
const std::vector<std::string>& AppHandle::args() const {
    return m_core->args;
}

std::vector<std::string> AppHandle::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : m_core->plugins)
        names.push_back(p->name());
    return names;
}

void AppHandle::spawn(std::function<void()> task) const {
    m_core->runtime.spawn(std::move(task));
}

bool AppHandle::post(std::function<void()> task) const {
    return m_core->backend->post(std::move(task));
}

// Registers the window only after the backend has made it; on failure the map is unchanged and the
// error is returned. The lock is not held during the creation, as extensions and callbacks may
// need it.
Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowConfig& config) const {
    {
        std::lock_guard lock(m_core->windows_mutex);
        if (m_core->windows.contains(config.label)) {
            return fail("a window with label `" + config.label + "` already exists");
        }
    }
    auto window = std::make_shared<Window>(config.label, m_core);
    WebviewSetup setup;
    setup.window_label = config.label;
    setup.webview_label = config.label;
    setup.start_url = config.url;
    setup.document_origins = config.document_origins;
    setup.data_directory_name = m_core->data_directory;
    setup.icon = m_core->window_icon;
    for (const auto& plugin : m_core->plugins) {
        for (auto& script : plugin->init_scripts())
            setup.init_scripts.push_back(std::move(script));
    }
    // Extensions come after the plugins' scripts are in place, so they see and can change the
    // nearly complete setup. The native window does not exist yet, so navigate would fail here.
    for (const auto& extension : m_core->extensions)
        extension(*this, window, setup);

    // Weak, because the core owns the windows and they own these callbacks: a strong reference
    // would close a circle and none of them would be freed.
    std::weak_ptr<AppCore> weak_core = m_core;
    BackendCallbacks callbacks;
    callbacks.on_window_destroyed = [weak_core](const std::string& label) {
        if (auto core = weak_core.lock())
            core->window_destroyed(label);
    };
    callbacks.on_window_event = [weak_core](const std::string& label, const WindowEvent& event) {
        if (auto core = weak_core.lock())
            core->window_event(label, event);
    };
    // The window is held weakly: the backend's callbacks belong to the native window, which the
    // Window owns.
    callbacks.on_document_created = [weak = std::weak_ptr<Window>(window)] {
        if (auto alive = weak.lock()) {
            // Raised before the hooks run, so scripts that eval_in queued for the previous
            // document no longer match.
            uint64_t document = ++alive->m_document;
            for (const auto& hook : alive->m_document_hooks)
                hook(document);
        }
    };
    auto native = m_core->backend->create_window(config, std::move(setup), std::move(callbacks));
    if (!native)
        return std::unexpected(native.error());
    window->m_native = std::move(*native);
    {
        std::lock_guard lock(m_core->windows_mutex);
        m_core->windows[config.label] = window;
    }
    // Sent after the lock is released, since a listener may well call get_window for the new
    // label.
    emit("shell://window-created", Json{{"label", config.label}});
    emit("shell://webview-created", Json{{"label", window->webview_label()}});
    return window;
}

std::shared_ptr<Window> AppHandle::get_window(const std::string& label) const {
    std::lock_guard lock(m_core->windows_mutex);
    auto it = m_core->windows.find(label);
    return it == m_core->windows.end() ? nullptr : it->second;
}

// A snapshot in label order. The shared pointers keep the windows' objects alive for the caller,
// though a window may close meanwhile; alive tells.
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
    std::lock_guard lock(m_core->windows_mutex);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, w] : m_core->windows)
        out.push_back(w);
    return out;
}

uint64_t AppHandle::listen(const std::string& event, EventHandler handler) const {
    std::lock_guard lock(m_core->events_mutex);
    uint64_t id = m_core->next_listener++;
    m_core->listeners[id] = {event, std::make_shared<EventHandler>(std::move(handler))};
    return id;
}

void AppHandle::unlisten(uint64_t id) const {
    std::lock_guard lock(m_core->events_mutex);
    m_core->listeners.erase(id);
}

void AppHandle::emit(const std::string& event, const Json& payload) const {
    emit_to(EventTarget::any(), event, payload);
}

// Listeners registered with listen are called for the targets `any` and `app`, in order of id; the
// sink receives the event whatever the target. Handlers run on the calling thread, before this
// returns.
void AppHandle::emit_to(const EventTarget& target, const std::string& event,
                        const Json& payload) const {
    std::vector<std::shared_ptr<EventHandler>> targets;
    if (target.kind == EventTarget::Kind::any || target.kind == EventTarget::Kind::app) {
        std::lock_guard lock(m_core->events_mutex);
        for (auto& [id, entry] : m_core->listeners) {
            if (entry.first == event)
                targets.push_back(entry.second);
        }
    }
    // Handlers run outside the lock: they may listen, emit or unlisten themselves.
    if (!targets.empty()) {
        // Written once for all handlers. Invalid UTF-8 is replaced, where the library's default
        // would throw.
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& handler : targets)
            (*handler)(text);
    }
    if (m_core->event_sink)
        m_core->event_sink(*this, target, event, payload);
}

TableSizes AppHandle::table_sizes() const {
    TableSizes out;
    out["app resources"] = m_core->app_resources.size();
    {
        std::lock_guard lock(m_core->events_mutex);
        out["app listeners"] = m_core->listeners.size();
    }
    // Set first so that the entry exists, as 0, even with no window open.
    out["windows"] = 0;
    // windows() has released its lock by the time the loop body runs, so count_tables is called
    // without it. A window labelled "main" gives entries such as "main: window resources".
    for (const auto& window : windows()) {
        ++out["windows"];
        const std::string prefix = window->label() + ": ";
        out[prefix + "window resources"] = window->m_window_resources.size();
        out[prefix + "webview resources"] = window->m_webview_resources.size();
        if (window->m_native)
            window->m_native->count_tables(prefix, out);
    }
    for (const auto& counter : m_core->table_counters)
        counter(out);
    return out;
}

// One service per type; a second one replaces the first. The pointer has lost its type, so the
// index must name the type really stored, which is what a reader will cast back to.
void AppHandle::set_service(std::type_index type, std::shared_ptr<void> service) const {
    std::lock_guard lock(m_core->services_mutex);
    m_core->services[type] = std::move(service);
}

std::shared_ptr<void> AppHandle::get_service(std::type_index type) const {
    std::lock_guard lock(m_core->services_mutex);
    auto it = m_core->services.find(type);
    return it == m_core->services.end() ? nullptr : it->second;
}

// With the loop running, the code travels through quit and the clean-up happens in finish.
// Otherwise, or when the backend declines, it is done here on the calling thread.
void AppHandle::exit(int code) const {
    if (m_core->loop_running && m_core->backend->quit(code))
        return;
    // The loop is gone: clean up and end here.
    m_core->cleanup();
    os::terminate_process(code);
}

void AppHandle::restart() const {
    // Must come before quit: the loop may end on its own thread at once, and finish would then see
    // an ordinary exit.
    m_core->restart_requested = true;
    if (m_core->loop_running && m_core->backend->quit(kRestartExitCode))
        return;
    os::terminate_process(m_core->finish(kRestartExitCode, nullptr));
}

void AppHandle::cleanup_before_exit() const {
    m_core->cleanup();
}

// Ends at once with no clean-up; a caller that wants it calls cleanup_before_exit first.
void AppHandle::end_process(int code) const {
    os::terminate_process(code);
}

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::data_directory(std::string name) {
    m_data_directory = std::move(name);
    return *this;
}
AppBuilder& AppBuilder::window_icon(WindowIcon icon) {
    m_window_icon = std::make_shared<const WindowIcon>(std::move(icon));
    return *this;
}
AppBuilder& AppBuilder::webview_extension(WebviewExtension extension) {
    m_extensions.push_back(std::move(extension));
    return *this;
}
AppBuilder& AppBuilder::event_sink(EventSink sink) {
    m_event_sink = std::move(sink);
    return *this;
}
AppBuilder& AppBuilder::table_counter(TableCounter counter) {
    m_table_counters.push_back(std::move(counter));
    return *this;
}
AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
    m_backend = std::move(backend);
    return *this;
}
// Replaces os::relaunch, which the core uses when none is given.
AppBuilder& AppBuilder::relauncher(
    std::function<Result<void>(const std::vector<std::string>&)> relaunch) {
    m_relaunch = std::move(relaunch);
    return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
    m_args = std::move(args);
    return *this;
}

// Moves the builder's parts into the core, so a builder serves for one run: a second call finds no
// backend and fails. Errors are returned only for what goes wrong before the loop; after that the
// result is a status.
Result<int> AppBuilder::run_returning(ProcessEnd* ended_by) {
    auto core = std::make_shared<AppCore>();
    if (!m_backend)
        return fail("no platform backend was given");
    core->backend = std::move(m_backend);
    core->plugins = std::move(m_plugins);
    core->extensions = std::move(m_extensions);
    core->event_sink = std::move(m_event_sink);
    core->table_counters = std::move(m_table_counters);
    core->data_directory = std::move(m_data_directory);
    core->window_icon = std::move(m_window_icon);
    core->args = std::move(m_args);
    if (m_relaunch)
        core->relaunch = std::move(m_relaunch);

    AppHandle handle(core);
    // Plugins start in the order they were added, and the first failure ends the run. The loop
    // does not count as running yet, so an exit called from initialize ends the process directly.
    for (const auto& plugin : core->plugins) {
        if (auto r = plugin->initialize(handle); !r) {
            return fail("plugin " + plugin->name() + " failed to initialize: " + r.error().message);
        }
    }

    core->loop_running = true;
    SetupHook setup = std::move(m_setup);
    int code = core->backend->run([handle, setup]() mutable {
        if (!setup)
            return;
        if (auto r = setup(handle); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message.c_str());
            // Quitting with a status, rather than returning an error, lets the loop end and finish
            // do its clean-up.
            handle.backend().quit(101);
        }
    });
    // Before close_windows, because the clean-up walks the windows still in the map.
    int status = core->finish(code, ended_by);
    core->close_windows();
    return status;
}

// Returns only when the program could not start; otherwise the process ends here with the status.
Error AppBuilder::run() {
    auto code = run_returning();
    if (!code)
        return code.error();
    os::terminate_process(*code);
}

}  // namespace qm::shell
