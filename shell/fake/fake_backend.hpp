#pragma once
// An in-process backend without a window, for unit tests of the layers above the shell. Its
// loop is a plain task queue on the thread that calls run().
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"

namespace qm::shell::fake {

struct FakeWindowState {
    WindowConfig config;
    WebviewSetup setup;
    std::vector<std::string> navigations;
    std::vector<std::string> evals;
    std::vector<std::string> operations;  // "close", "minimize", "start_dragging", ...
    std::string url;
    bool maximized = false;
    bool minimized = false;
    bool fail_navigation = false;
    BackendCallbacks callbacks;

    // What a system window would report; tests call it on the loop thread as a backend does.
    void report(const WindowEvent& event) const {
        if (callbacks.on_window_event)
            callbacks.on_window_event(config.label, event);
    }
    // The web view moved on to a new document, as a real one does after a navigation commits.
    void new_document() const {
        if (callbacks.on_document_created)
            callbacks.on_document_created();
    }
};

class FakeBackend : public Backend {
public:
    // Windows created so far, by label; the state outlives the window for inspection.
    std::map<std::string, std::shared_ptr<FakeWindowState>> created;
    bool fail_window_creation = false;
    // As an engine with web processes that load extensions.
    bool web_processes = false;

protected:
    int run_impl(std::function<void()> on_ready) override;
    bool quit_impl(int code) override;
    bool post_impl(std::function<void()> task) override;
    bool on_loop_thread_impl() const override {
        return std::this_thread::get_id() == m_loop_thread;
    }
    Result<std::unique_ptr<NativeWindow>> create_window_impl(const WindowConfig& config,
                                                             WebviewSetup setup,
                                                             BackendCallbacks callbacks) override;
    SchemeUrlForm scheme_url_form_impl() const override { return SchemeUrlForm::own_scheme; }
    bool loads_web_process_extensions_impl() const override { return web_processes; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    bool m_ended = false;
    int m_code = 0;
    std::thread::id m_loop_thread;
};

}  // namespace qm::shell::fake
