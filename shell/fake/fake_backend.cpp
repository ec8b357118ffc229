/*
 * Stands in for a real windowing backend: a mutex-guarded task queue plays the event loop, and
 * windows only record what is asked of them. run_impl drains the queue on the thread that calls
 * it, while post_impl and quit_impl change the shared flags under the same mutex and wake it.
 * create_window_impl hands one shared state to both the window and `created`, so a test can steer
 * and inspect a window through the map.
 */
#include "shell/fake/fake_backend.hpp"

namespace qm::shell::fake {
namespace {

class FakeWindow : public NativeWindow {
public:
    explicit FakeWindow(std::shared_ptr<FakeWindowState> state) : m_state(std::move(state)) {}

protected:
    Result<void> navigate_impl(const std::string& url) override {
        // A refused navigation returns before anything is recorded, so both the history and the
        // current address stay as they were.
        if (m_state->fail_navigation)
            return fail("navigation failed");
        m_state->navigations.push_back(url);
        m_state->url = url;
        return {};
    }
    void eval_impl(const std::string& script) override { m_state->evals.push_back(script); }
    std::string current_url_impl() const override { return m_state->url; }
    void close_impl() override {
        m_state->operations.push_back("close");
        // Both callbacks run inside this call, the close request first and the destruction after
        // it.
        m_state->report(WindowEvent::close_requested());
        if (m_state->callbacks.on_window_destroyed)
            m_state->callbacks.on_window_destroyed(m_state->config.label);
    }
    void minimize_impl() override {
        m_state->operations.push_back("minimize");
        m_state->minimized = true;
    }
    void start_dragging_impl() override { m_state->operations.push_back("start_dragging"); }
    void toggle_devtools_impl() override { m_state->operations.push_back("toggle_devtools"); }
    void toggle_maximize_impl() override {
        m_state->operations.push_back("toggle_maximize");
        // A fixed-size window still logs the operation but neither changes state nor reports a
        // resize.
        if (m_state->config.resizable == Resizable::yes) {
            m_state->maximized = !m_state->maximized;
            // A maximised fake window is twice its size.
            int factor = m_state->maximized ? 2 : 1;
            // The config keeps the unscaled size: 800x600 reports 1600x1200 when maximised and
            // 800x600 again on the next toggle.
            m_state->report(WindowEvent::resized(m_state->config.width * factor,
                                                 m_state->config.height * factor));
        }
    }
    bool is_resizable_impl() const override { return m_state->config.resizable == Resizable::yes; }
    bool is_maximized_impl() const override { return m_state->maximized; }
    bool is_minimized_impl() const override { return m_state->minimized; }
    std::string title_impl() const override { return m_state->config.title; }
    WindowInfo info_impl() const override {
        WindowInfo info;
        int factor = m_state->maximized ? 2 : 1;
        info.inner_width = info.outer_width = m_state->config.width * factor;
        info.inner_height = info.outer_height = m_state->config.height * factor;
        info.resizable = info.maximizable = m_state->config.resizable == Resizable::yes;
        info.maximized = m_state->maximized;
        info.minimized = m_state->minimized;
        info.title = m_state->config.title;
        return info;
    }

private:
    std::shared_ptr<FakeWindowState> m_state;
};

}  // namespace

int FakeBackend::run_impl(std::function<void()> on_ready) {
    m_loop_thread = std::this_thread::get_id();
    // Tasks posted before the loop started run ahead of on_ready.
    post_impl(std::move(on_ready));
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || !m_tasks.empty(); });
            // Quit is checked before the queue, so tasks still waiting are never run.
            if (m_quit) {
                m_ended = true;
                return m_code;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs with the mutex released, because a task may itself post or quit and the mutex is
        // not recursive.
        task();
    }
}

bool FakeBackend::quit_impl(int code) {
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return false;
    // The first code wins: quitting with 3 and then 5 makes the loop return 3.
    if (!m_quit) {
        m_quit = true;
        m_code = code;
    }
    m_wake.notify_all();
    return true;
}

bool FakeBackend::post_impl(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    // True means queued, not run: a task accepted after quit but before the loop ends stays in the
    // queue.
    if (m_ended)
        return false;
    m_tasks.push_back(std::move(task));
    m_wake.notify_all();
    return true;
}

Result<std::unique_ptr<NativeWindow>> FakeBackend::create_window_impl(const WindowConfig& config,
                                                                      WebviewSetup setup,
                                                                      BackendCallbacks callbacks) {
    if (fail_window_creation)
        return fail("the fake backend refused to create a window");
    auto state = std::make_shared<FakeWindowState>();
    state->config = config;
    state->setup = std::move(setup);
    // The starting address is set directly and does not count as a navigation.
    state->url = config.url;
    state->callbacks = std::move(callbacks);
    // A repeated label replaces the earlier entry, whose state then lives only as long as other
    // holders keep it.
    created[config.label] = state;
    return std::unique_ptr<NativeWindow>(std::make_unique<FakeWindow>(state));
}

}  // namespace qm::shell::fake
