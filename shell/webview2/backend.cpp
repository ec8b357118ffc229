// Backend on Win32 and WebView2: one top-level window per NativeWindow, its client area filled
// by one WebView2 controller. Custom schemes are served as http://<scheme>.localhost through
// web-resource requests, which WebView2 treats as a secure, CORS-capable origin.
//
// This file holds the loop and the making of windows; the environment, the window, the web view,
// navigation judging, downloads, load errors, schemes, the message channel and the recovery from
// failed engine processes have files of their own.
#include "shell/webview2/sdk.hpp"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "shell/backend.hpp"
#include "shell/webview2/environment.hpp"
#include "shell/webview2/handler.hpp"
#include "shell/webview2/view_state.hpp"
#include "shell/webview2/web_view.hpp"
#include "shell/webview2/win32.hpp"
#include "shell/webview2/window.hpp"

namespace qm::shell {
namespace {

using namespace wv2;

constexpr wchar_t kTaskClass[] = L"QuillmateTasks";
constexpr UINT kRunTasks = WM_APP + 1;
// Creating the environment and the controller starts browser processes; a machine under load
// takes seconds, never minutes. Past this the window is given up rather than hanging the start.
constexpr DWORD kSetupTimeoutMs = 60000;
// A controller that fails to come up is tried again from a new environment, as the runtime's
// guidance has it; a failure this many times over is not transient.
constexpr int kControllerAttempts = 3;
// Before each new attempt the runtime gets a moment (this, times the attempts made), so that a
// runtime being updated or a machine busy starting has time to settle.
constexpr DWORD kRetryPauseMs = 1000;
// A controller whose creation has not completed by then is given up and tried anew: its
// browser process is not coming.
constexpr DWORD kControllerTimeoutMs = 20000;
// How long the processes of a failed browser get to end and let the data folder go before a
// new environment is made anyway.
constexpr DWORD kBrowserExitTimeoutMs = 10000;
// A start right after the program ended (an update's restart, a rollback, a start after a
// crash or a forced end) finds the engine's processes of that run still ending, and the engine
// refuses a new browser on the data folder until they are gone (ERROR_INVALID_STATE; the field
// threads name this case, WebView2Feedback #2495 and #4163, far more often than the one the
// reference names, two instances started with other options). They get this long to let the
// folder go, and the creation is tried again this many times before the user is told.
constexpr DWORD kPreviousRunTimeoutMs = 10000;
constexpr int kPreviousRunAttempts = 2;
constexpr UINT kFolderPollMs = 200;
// Windows may end the process as soon as the last window has answered WM_ENDSESSION: the
// loop's own work up to its end gets at most this long inside the answer.
constexpr DWORD kSessionEndMs = 3000;

// A failure that leaves the program without its window: a GUI program has no console to show
// its error output, so the user is told in a message box too.
void tell_user(const std::string& title, const std::string& text) {
    message_box(nullptr, title, text, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Result<void> start_web_view(ViewState& state);
Result<void> start_web_view_at(ViewState& state, const std::string& address);

class WebView2Backend : public Backend {
public:
    WebView2Backend(HINSTANCE instance, bool com_initialized)
        : m_instance(instance), m_com_initialized(com_initialized) {}
    ~WebView2Backend() override {
        if (m_task_window)
            DestroyWindow(m_task_window);
        m_environments.reset();
        if (m_com_initialized)
            CoUninitialize();
    }

    Result<void> initialize();
    void run_tasks();

protected:
    int run_impl(std::function<void()> on_ready) override;
    bool quit_impl(int code) override;
    bool post_impl(std::function<void()> task) override;
    bool on_loop_thread_impl() const override {
        return std::this_thread::get_id() == m_loop_thread;
    }
    SchemeUrlForm scheme_url_form_impl() const override { return SchemeUrlForm::http_localhost; }
    Result<std::unique_ptr<NativeWindow>> create_window_impl(const WindowConfig& config,
                                                             WebviewSetup setup,
                                                             BackendCallbacks callbacks) override;

private:
    Result<void> wait_for(const std::function<bool()>& done, const std::string& what);
    Result<bool> wait_bounded(const std::function<bool()>& done, DWORD ms, const std::string& what);
    NestedWait nested_wait() {
        return [this](const std::function<bool()>& done, const std::string& what) {
            return wait_for(done, what);
        };
    }
    Result<ComPtr<ICoreWebView2Controller>> create_controller(ViewState& state, bool fresh);
    Result<bool> wait_for_previous_run(const ViewState& state, int attempt);
    void end_with_session(const std::shared_ptr<ViewState>& state);
    Result<void> make_web_view(const std::shared_ptr<ViewState>& state, bool fresh);
    void replace_web_view(const std::shared_ptr<ViewState>& state);

    HINSTANCE m_instance;
    bool m_com_initialized;
    std::thread::id m_loop_thread = std::this_thread::get_id();
    HWND m_task_window = nullptr;

    std::mutex m_tasks_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_wake_pending = false;
    bool m_loop_ended = false;

    int m_code = 0;
    bool m_quitting = false;
    // Engine set-up waits in a nested loop; posted tasks wait for it to finish, so that no
    // task sees a half-made window.
    int m_setup_depth = 0;
    bool m_tasks_deferred = false;
    UINT_PTR m_next_timer = 0;

    Environments m_environments;
};

Result<void> WebView2Backend::initialize() {
    WNDCLASSEXW task_class{};
    task_class.cbSize = sizeof task_class;
    task_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam) -> LRESULT {
        if (message == kRunTasks) {
            auto* self =
                reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self)
                self->run_tasks();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    };
    task_class.hInstance = m_instance;
    task_class.lpszClassName = kTaskClass;
    if (!RegisterClassExW(&task_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("could not register the task window class: " + last_error_text());
    if (auto r = register_window_class(m_instance); !r)
        return r;
    m_task_window = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    m_instance, nullptr);
    if (!m_task_window)
        return fail("could not create the task window: " + last_error_text());
    SetWindowLongPtrW(m_task_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return {};
}

int WebView2Backend::run_impl(std::function<void()> on_ready) {
    m_loop_thread = std::this_thread::get_id();
    post_impl(std::move(on_ready));
    MSG message;
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(m_tasks_mutex);
        m_loop_ended = true;
        left.swap(m_tasks);
    }
    // Closures that never ran are freed here, on the thread that owns what they hold.
    left.clear();
    return m_code;
}

bool WebView2Backend::quit_impl(int code) {
    return post_impl([this, code] {
        if (!m_quitting) {
            m_quitting = true;
            m_code = code;
            PostQuitMessage(code);
        }
    });
}

bool WebView2Backend::post_impl(std::function<void()> task) {
    // A task that cannot be queued is destroyed after the lock is let go: what it holds may post
    // again as it goes (a pending response's deleter does).
    std::function<void()> refused;
    {
        std::lock_guard lock(m_tasks_mutex);
        if (m_loop_ended || !m_task_window) {
            refused = std::move(task);
        } else {
            m_tasks.push_back(std::move(task));
            // One wake-up per batch: a thread's message queue is bounded, the task queue is not.
            if (!m_wake_pending) {
                if (PostMessageW(m_task_window, kRunTasks, 0, 0)) {
                    m_wake_pending = true;
                } else {
                    refused = std::move(m_tasks.back());
                    m_tasks.pop_back();
                }
            }
        }
    }
    return !refused;
}

void WebView2Backend::run_tasks() {
    if (m_setup_depth > 0) {
        m_tasks_deferred = true;
        return;
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_tasks_mutex);
        batch.swap(m_tasks);
        m_wake_pending = false;
    }
    for (auto& task : batch) {
        if (task)
            task();
    }
}

Result<void> WebView2Backend::wait_for(const std::function<bool()>& done, const std::string& what) {
    ++m_setup_depth;
    const ULONGLONG deadline = GetTickCount64() + kSetupTimeoutMs;
    bool quit = false;
    int quit_code = 0;
    bool timed_out = false;
    while (!done()) {
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quit_code = static_cast<int>(message.wParam);
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
    if (--m_setup_depth == 0 && m_tasks_deferred) {
        m_tasks_deferred = false;
        PostMessageW(m_task_window, kRunTasks, 0, 0);
    }
    if (quit) {
        // The quit belongs to the outer loop.
        PostQuitMessage(quit_code);
        return fail("the event loop ended while " + what);
    }
    if (timed_out)
        return fail("timed out while " + what);
    return {};
}

// Runs the loop until `done` holds or `ms` have passed; false when the time ran out first.
Result<bool> WebView2Backend::wait_bounded(const std::function<bool()>& done, DWORD ms,
                                           const std::string& what) {
    const ULONGLONG until = GetTickCount64() + ms;
    // The nested loop sleeps until a message comes: a timer brings one just after the bound.
    UINT_PTR timer = ++m_next_timer;
    SetTimer(m_task_window, timer, ms + 50, nullptr);
    auto waited = wait_for([&] { return done() || GetTickCount64() >= until; }, what);
    KillTimer(m_task_window, timer);
    if (!waited)
        return std::unexpected(waited.error());
    return done();
}

// Until the browser processes of the run before have let the data folder go, or the time is
// over (false); a short pause first, in case the folder is held in a way that cannot be seen.
Result<bool> WebView2Backend::wait_for_previous_run(const ViewState& state, int attempt) {
    const ULONGLONG pause_until = GetTickCount64() + kRetryPauseMs * static_cast<DWORD>(attempt);
    const std::string folder = state.setup.data_directory_name;
    // Nothing says when the folder is let go: it is looked at on a timer's beat.
    UINT_PTR poll = ++m_next_timer;
    SetTimer(m_task_window, poll, kFolderPollMs, nullptr);
    auto waited = wait_bounded(
        [&] { return GetTickCount64() >= pause_until && !Environments::folder_held(folder); },
        kPreviousRunTimeoutMs, "waiting for the web engine of the last run to end");
    KillTimer(m_task_window, poll);
    return waited;
}

Result<ComPtr<ICoreWebView2Controller>> WebView2Backend::create_controller(ViewState& state,
                                                                           bool fresh) {
    constexpr HRESULT kHeld = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    const std::string& name = state.config.title;
    std::string failure;
    int held = 0;
    bool held_for_good = false;
    bool pause = false;
    for (int attempt = 0; attempt < kControllerAttempts + held; ++attempt) {
        if (pause) {
            auto paused = wait_bounded([] { return false; }, kRetryPauseMs * (attempt - held),
                                       "pausing before the WebView2 controller is tried again");
            if (!paused)
                return std::unexpected(paused.error());
        }
        pause = true;
        HRESULT hr = S_OK;
        auto environment = m_environments.get(state.setup.data_directory_name, fresh || attempt > 0,
                                              nested_wait());
        if (!environment) {
            if (m_environments.last_failure() != kHeld)
                return std::unexpected(environment.error());
            hr = kHeld;
        }
        auto completion = std::make_shared<Completion<ICoreWebView2Controller>>();
        if (environment) {
            state.environment = *environment;
            // A controller that arrives after it was given up belongs to no window: it is closed.
            auto abandoned = std::make_shared<bool>(false);
            auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [completion, abandoned](HRESULT result,
                                        ICoreWebView2Controller* created) -> HRESULT {
                    if (*abandoned) {
                        if (created)
                            created->Close();
                        return S_OK;
                    }
                    completion->done = true;
                    completion->result = result;
                    completion->value = created;
                    return S_OK;
                });
            hr = state.environment->CreateCoreWebView2Controller(state.window, handler.Get());
            if (SUCCEEDED(hr)) {
                auto came = wait_bounded([completion] { return completion->done; },
                                         kControllerTimeoutMs, "creating the WebView2 controller");
                if (!came)
                    return std::unexpected(came.error());
                if (!*came) {
                    *abandoned = true;
                    failure = "it did not come within " +
                              std::to_string(kControllerTimeoutMs / 1000) + " s";
                    continue;
                }
                hr = completion->result;
            }
        }
        if (state.destroyed)
            return fail("the window was closed while its web view was being made");
        if (SUCCEEDED(hr) && completion->value)
            return completion->value;
        // The browser processes of the run before still hold the data folder: waited for, then
        // tried again; only a folder that stays held is the user's to act on.
        if (hr == kHeld) {
            state.environment.Reset();
            if (!held_for_good && held < kPreviousRunAttempts) {
                auto waited = wait_for_previous_run(state, ++held);
                if (!waited)
                    return std::unexpected(waited.error());
                held_for_good = !*waited;
                pause = false;
                continue;
            }
            return fail("could not create the WebView2 controller: the web engine of the " + name +
                        " that ran before is still ending and holds the data folder " +
                        m_environments.folder() + ". Wait a minute, then start " + name +
                        " again; if this keeps happening, restart the computer (" +
                        hresult_text(hr) + ")");
        }
        // A folder the engine cannot use will not mend by trying again: the user has to act
        // first (CreateCoreWebView2Controller).
        if (hr == E_UNEXPECTED)
            return fail("could not create the WebView2 controller: the data folder " +
                        m_environments.folder() +
                        " cannot be used, the web engine has no access to it. Check that it "
                        "exists and that you may write to it (" +
                        hresult_text(hr) + ")");
        failure = hresult_text(hr);
    }
    return fail("could not create the WebView2 controller: " + failure);
}

// The controller and its web view in the window, set up for its first document.
Result<void> WebView2Backend::make_web_view(const std::shared_ptr<ViewState>& state, bool fresh) {
    auto controller = create_controller(*state, fresh);
    if (!controller)
        return std::unexpected(controller.error());
    state->controller = *controller;
    if (FAILED(state->controller->get_CoreWebView2(state->webview.GetAddressOf())) ||
        !state->webview)
        return fail("the WebView2 controller has no web view");
    // A runtime that says it is new enough but lacks the newest interface used is as old as
    // its interfaces: no fallback gives a window that half works.
    if (!query<ICoreWebView2_22>(state->webview, IID_ICoreWebView2_22) ||
        !query<ICoreWebView2Environment5>(state->environment, IID_ICoreWebView2Environment5)) {
        LPWSTR version = nullptr;
        std::string found =
            SUCCEEDED(state->environment->get_BrowserVersionString(&version)) ? take(version) : "";
        return fail(
            runtime_missing_text(RuntimeLack::incomplete, found.empty() ? "unknown" : found));
    }
    return set_up_web_view(state, nested_wait());
}

// The web view shown in its window, on `address`.
Result<void> start_web_view_at(ViewState& state, const std::string& address) {
    state.fit_web_view();
    state.controller->put_IsVisible(TRUE);
    auto url = utf8_to_utf16(address);
    if (!url)
        return std::unexpected(url.error());
    if (HRESULT hr = state.webview->Navigate(wide(*url)); FAILED(hr))
        return fail("could not navigate to " + address + ": " + hresult_text(hr));
    return {};
}

// The web view shown in its window, on the window's first address.
Result<void> start_web_view(ViewState& state) {
    return start_web_view_at(state, state.config.url);
}

// The browser process is gone: a new environment and web view in the same window, on the
// address the page was on. What the page held in memory went with the process.
void WebView2Backend::replace_web_view(const std::shared_ptr<ViewState>& state) {
    // 1. The old processes end after the web view did; until the old environment says they
    //    have, they may still hold the data folder. Bounded: a runtime that never says so is
    //    not waited for.
    ComPtr<ICoreWebView2Environment> failed = std::move(state->recovery.failed_environment);
    state->release_web_view();
    auto exited = wait_bounded(
        [state] { return state->recovery.browser_exited || state->destroyed; },
        kBrowserExitTimeoutMs, "waiting for the stopped web engine's processes to end");
    failed.Reset();
    if (!exited || state->destroyed)
        return;
    if (!*exited)
        std::fprintf(stderr, "the stopped web engine did not report its end; starting anew\n");
    // 2. A new environment and web view, on the page's address.
    std::string address =
        state->recovery.address.empty() ? state->config.url : state->recovery.address;
    auto made = make_web_view(state, true);
    if (made)
        made = start_web_view_at(*state, address);
    if (!made) {
        std::fprintf(stderr, "the web engine stopped and could not be restarted: %s\n",
                     made.error().message.c_str());
        tell_user(state->config.title, state->config.title +
                                           " has to close: its web engine stopped and could "
                                           "not be restarted.\n\n" +
                                           made.error().message);
        if (state->window && !state->destroyed)
            DestroyWindow(state->window);
    }
}

// The session ends (log-off, shut-down, restart): the program's orderly end, as when its last
// window closes, without asking the page (the user has already chosen) and without recovering
// an engine that Windows ended first. The window goes, which quits the loop; the loop's work up
// to the quit runs here, since the process may be ended as soon as this returns.
void WebView2Backend::end_with_session(const std::shared_ptr<ViewState>& state) {
    if (state->window && !state->destroyed)
        DestroyWindow(state->window);
    // Set-up work holds the loop's tasks back until it is done: the quit cannot come sooner.
    if (m_setup_depth > 0)
        return;
    const ULONGLONG deadline = GetTickCount64() + kSessionEndMs;
    for (;;) {
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The quit belongs to the outer loop.
                PostQuitMessage(static_cast<int>(message.wParam));
                return;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

Result<std::unique_ptr<NativeWindow>> WebView2Backend::create_window_impl(
    const WindowConfig& config, WebviewSetup setup, BackendCallbacks callbacks) {
    auto state = std::make_shared<ViewState>();
    state->config = config;
    state->setup = std::move(setup);
    state->callbacks = std::move(callbacks);
    state->backend = this;
    state->on_browser_gone = [this](const std::shared_ptr<ViewState>& gone) {
        replace_web_view(gone);
    };
    state->on_session_end = [this](const std::shared_ptr<ViewState>& ending) {
        end_with_session(ending);
    };

    auto made = [&]() -> Result<void> {
        // 1. The environment first: without a runtime nothing should flash on the screen.
        auto environment =
            m_environments.get(state->setup.data_directory_name, false, nested_wait());
        // A folder still held by the run before is waited for with the window made (hidden).
        bool held = !environment &&
                    m_environments.last_failure() == HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (!environment && !held)
            return std::unexpected(environment.error());
        // 2. The window, hidden until its web view exists.
        if (auto r = create_native_window(*state, m_instance); !r)
            return r;
        // 3. The web view, with everything the page relies on before its first navigation.
        if (auto r = make_web_view(state, held); !r)
            return r;
        ShowWindow(state->window, SW_SHOWNORMAL);
        UpdateWindow(state->window);
        SetForegroundWindow(state->window);
        return start_web_view(*state);
    }();
    if (!made) {
        tell_user(config.title, config.title + " could not start.\n\n" + made.error().message);
        return std::unexpected(made.error());
    }
    return make_native_window(state);
}

}  // namespace

Result<std::unique_ptr<Backend>> make_platform_backend() {
    // The engine's objects live in a single-threaded apartment on the loop thread.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
        return fail("could not initialise COM: " + hresult_text(hr));
    auto backend = std::make_unique<WebView2Backend>(GetModuleHandleW(nullptr), SUCCEEDED(hr));
    if (auto r = backend->initialize(); !r)
        return std::unexpected(r.error());
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace qm::shell
