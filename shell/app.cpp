#include "shell/app.hpp"

#include <atomic>
#include <cstdio>

#include "shell/process.hpp"

namespace qm::shell {

// The state behind every AppHandle.
class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    std::shared_ptr<const config::BuiltinContext> context;
    std::unique_ptr<Backend> backend;
    std::mutex plugins_mutex;  // guards only the hand-over at teardown; the list is fixed before
    std::vector<std::shared_ptr<Plugin>> plugins;
    CommandHandler commands;
    std::vector<WebviewExtension> extensions;
    std::vector<std::string> args;
    std::function<Result<void>(const std::vector<std::string>&)> relaunch = shell::relaunch;
    Runtime runtime;
    ResourceTable app_resources;
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> loop_running{false};

    std::mutex windows_mutex;  // windows are read from worker threads by label
    std::map<std::string, std::shared_ptr<Window>> windows;

    std::mutex events_mutex;
    uint64_t next_listener = 1;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<EventHandler>>> listeners;
    std::shared_ptr<EventSink> event_sink;

    std::mutex services_mutex;
    std::map<std::type_index, std::shared_ptr<void>> services;

    void window_destroyed(const std::string& label) {
        std::shared_ptr<Window> window;
        bool none_left;
        {
            std::lock_guard lock(windows_mutex);
            auto it = windows.find(label);
            if (it == windows.end())
                return;
            window = it->second;
            windows.erase(it);
            none_left = windows.empty();
        }
        window->m_window_resources.clear();
        window->m_webview_resources.clear();
        // The native object is being torn down by the toolkit; release our wrapper on the next
        // turn of the loop rather than from inside its own signal.
        std::shared_ptr<NativeWindow> doomed(std::move(window->m_native));
        backend->post([doomed] {});
        // Closing the last window ends the program normally.
        if (none_left)
            backend->quit(0);
    }

    void cleanup() {
        app_resources.clear();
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

    // Plugins, listeners and services hold handles to the application; dropping them here breaks
    // those cycles when the caller goes on living after the loop (tests), instead of ending the
    // process.
    void teardown() {
        std::vector<std::shared_ptr<Plugin>> doomed_plugins;
        std::map<uint64_t, std::pair<std::string, std::shared_ptr<EventHandler>>> doomed_listeners;
        std::shared_ptr<EventSink> doomed_sink;
        std::map<std::type_index, std::shared_ptr<void>> doomed_services;
        {
            std::lock_guard lock(events_mutex);
            doomed_listeners.swap(listeners);
            doomed_sink.swap(event_sink);
        }
        {
            std::lock_guard lock(services_mutex);
            doomed_services.swap(services);
        }
        // Windows still open die outside the lock: a native window's end reports back through
        // window_destroyed, which takes the same lock.
        std::map<std::string, std::shared_ptr<Window>> doomed_windows;
        {
            std::lock_guard lock(windows_mutex);
            doomed_windows.swap(windows);
        }
        doomed_windows.clear();
        {
            std::lock_guard lock(plugins_mutex);
            doomed_plugins.swap(plugins);
        }
        commands = nullptr;
        extensions.clear();
    }

    // Process end after the loop: clean-up, relaunch when asked, then the status.
    int finish(int loop_code, ProcessEnd* ended_by) {
        loop_running = false;
        cleanup();
        if (restart_requested) {
            if (ended_by)
                *ended_by = ProcessEnd::restart;
            // A failed relaunch is not reported: the program still ends normally.
            (void)relaunch(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(),
                                                    args.end()));
            return 0;
        }
        if (ended_by)
            *ended_by = ProcessEnd::exit;
        return loop_code;
    }
};

bool Window::alive() const {
    auto app = m_app.lock();
    if (!app)
        return false;
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(m_label);
    return it != app->windows.end() && it->second.get() == this;
}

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

void Window::eval(std::string script) {
    run_on_loop([script = std::move(script)](NativeWindow& native) { native.eval(script); });
}

Result<void> Window::navigate(const std::string& url) {
    if (!m_native)
        return fail("window not found");
    return m_native->navigate(url);
}

Result<void> Plugin::initialize(AppHandle&) {
    return {};
}
bool Plugin::handle(Invoke&) {
    return false;
}

const config::BuiltinContext& AppHandle::context() const {
    return *m_core->context;
}
Backend& AppHandle::backend() const {
    return *m_core->backend;
}
const CommandHandler& AppHandle::command_handler() const {
    return m_core->commands;
}
ResourceTable& AppHandle::resources() const {
    return m_core->app_resources;
}
const std::vector<std::string>& AppHandle::args() const {
    return m_core->args;
}

std::shared_ptr<Plugin> AppHandle::plugin(const std::string& name) const {
    std::lock_guard lock(m_core->plugins_mutex);
    for (const auto& p : m_core->plugins) {
        if (p->name() == name)
            return p;
    }
    return nullptr;
}

void AppHandle::spawn(std::function<void()> task) const {
    m_core->runtime.spawn(std::move(task));
}

bool AppHandle::post(std::function<void()> task) const {
    return m_core->backend->post(std::move(task));
}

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
    setup.data_directory_name = m_core->context->config.identifier;
    setup.icon = &m_core->context->default_window_icon;
    for (const auto& plugin : m_core->plugins) {
        for (auto& script : plugin->init_scripts())
            setup.init_scripts.push_back(std::move(script));
    }
    AppHandle self = *this;
    for (const auto& extension : m_core->extensions)
        extension(self, setup);

    std::weak_ptr<AppCore> weak_core = m_core;
    BackendCallbacks callbacks;
    callbacks.on_window_destroyed = [weak_core](const std::string& label) {
        if (auto core = weak_core.lock())
            core->window_destroyed(label);
    };
    auto native = m_core->backend->create_window(config, std::move(setup), std::move(callbacks));
    if (!native)
        return std::unexpected(native.error());
    window->m_native = std::move(*native);
    std::lock_guard lock(m_core->windows_mutex);
    m_core->windows[config.label] = window;
    return window;
}

std::shared_ptr<Window> AppHandle::get_window(const std::string& label) const {
    std::lock_guard lock(m_core->windows_mutex);
    auto it = m_core->windows.find(label);
    return it == m_core->windows.end() ? nullptr : it->second;
}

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
    std::vector<std::shared_ptr<EventHandler>> targets;
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(m_core->events_mutex);
        for (auto& [id, entry] : m_core->listeners) {
            if (entry.first == event)
                targets.push_back(entry.second);
        }
        sink = m_core->event_sink;
    }
    // Handlers run outside the lock: they may listen, emit or unlisten themselves.
    std::string text = payload.dump();
    for (auto& handler : targets)
        (*handler)(text);
    if (sink)
        (*sink)(event, payload);
}

void AppHandle::set_event_sink(EventSink sink) const {
    std::lock_guard lock(m_core->events_mutex);
    m_core->event_sink = std::make_shared<EventSink>(std::move(sink));
}

void AppHandle::set_service(std::type_index type, std::shared_ptr<void> service) const {
    std::lock_guard lock(m_core->services_mutex);
    m_core->services[type] = std::move(service);
}

std::shared_ptr<void> AppHandle::get_service(std::type_index type) const {
    std::lock_guard lock(m_core->services_mutex);
    auto it = m_core->services.find(type);
    return it == m_core->services.end() ? nullptr : it->second;
}

void AppHandle::exit(int code) const {
    if (m_core->loop_running && m_core->backend->quit(code))
        return;
    // The loop is gone: clean up and end here.
    m_core->cleanup();
    terminate_process(code);
}

void AppHandle::restart() const {
    m_core->restart_requested = true;
    if (m_core->loop_running && m_core->backend->quit(kRestartExitCode))
        return;
    terminate_process(m_core->finish(kRestartExitCode, nullptr));
}

void AppHandle::cleanup_before_exit() const {
    m_core->cleanup();
}

void AppHandle::end_process(int code) const {
    terminate_process(code);
}

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::commands(CommandHandler handler) {
    m_commands = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::webview_extension(WebviewExtension extension) {
    m_extensions.push_back(std::move(extension));
    return *this;
}
AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
    m_backend = std::move(backend);
    return *this;
}
AppBuilder& AppBuilder::relauncher(
    std::function<Result<void>(const std::vector<std::string>&)> relaunch) {
    m_relaunch = std::move(relaunch);
    return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
    m_args = std::move(args);
    return *this;
}

Result<int> AppBuilder::run_returning(std::shared_ptr<const config::BuiltinContext> context,
                                      ProcessEnd* ended_by) {
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    if (!m_backend)
        return fail("no platform backend was given");
    core->backend = std::move(m_backend);
    core->plugins = std::move(m_plugins);
    core->commands = std::move(m_commands);
    core->extensions = std::move(m_extensions);
    core->args = std::move(m_args);
    if (m_relaunch)
        core->relaunch = std::move(m_relaunch);

    AppHandle handle(core);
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
            handle.backend().quit(101);
        }
    });
    int status = core->finish(code, ended_by);
    core->teardown();
    return status;
}

Error AppBuilder::run(std::shared_ptr<const config::BuiltinContext> context) {
    auto code = run_returning(std::move(context));
    if (!code)
        return code.error();
    terminate_process(*code);
}

}  // namespace qm::shell
