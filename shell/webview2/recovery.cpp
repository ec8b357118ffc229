#include "shell/webview2/recovery.hpp"

#include <utility>

#include "base/text.hpp"
#include "shell/new_window.hpp"
#include "shell/webview2/handler.hpp"

namespace qm::shell::wv2 {
namespace {

using StatePtr = std::shared_ptr<ViewState>;

// A page whose process keeps ending while it loads would be reloaded for ever: this many
// reloads within the span, and the window stops and says so.
constexpr size_t kMaxReloads = 3;
constexpr ULONGLONG kReloadSpanMs = 60000;
// The engine repeats its report every few seconds while the page does not respond; a gap
// longer than this starts a new episode.
constexpr ULONGLONG kUnresponsiveGapMs = 15000;
// A user who answered (reloaded or chose to wait) is asked again only if the page still does
// not respond this much later.
constexpr ULONGLONG kAskAgainMs = 30000;

void remember_address(const StatePtr& state) {
    LPWSTR source = nullptr;
    if (!state->webview || FAILED(state->webview->get_Source(&source)))
        return;
    std::string address = take(source);
    // The program's own screens (the offline page is a document of its own) are not where the
    // user was.
    if (is_web_address(address))
        state->recovery.address = std::move(address);
}

void reload_after_render_exit(const StatePtr& state) {
    auto& recovery = state->recovery;
    ULONGLONG now = GetTickCount64();
    while (!recovery.reloads.empty() && now - recovery.reloads.front() > kReloadSpanMs)
        recovery.reloads.pop_front();
    if (recovery.reloads.size() >= kMaxReloads) {
        if (recovery.reloads_given_up)
            return;
        recovery.reloads_given_up = true;
        std::string title = state->config.title;
        message_box(state->window, title,
                    "The page of " + title + " stopped working " + std::to_string(kMaxReloads) +
                        " times within a minute while it was loading, so " + title +
                        " no longer reloads it.\n\nClose " + title +
                        " and start it again. If this keeps happening, tell your support.",
                    MB_OK | MB_ICONERROR);
        return;
    }
    recovery.reloads.push_back(now);
    recovery.reloads_given_up = false;
    state->webview->Reload();
}

void ask_about_unresponsive_page(const StatePtr& state) {
    auto& recovery = state->recovery;
    ULONGLONG now = GetTickCount64();
    if (now - recovery.unresponsive_at > kUnresponsiveGapMs)
        recovery.answered_at = 0;
    recovery.unresponsive_at = now;
    if (recovery.asking || (recovery.answered_at != 0 && now - recovery.answered_at < kAskAgainMs))
        return;
    // Reloading loses what the user typed and has not saved, and the page may only be busy:
    // waiting is the default.
    recovery.asking = true;
    std::weak_ptr<ViewState> weak = state;
    int answer = message_box(
        state->window, state->config.title,
        "The page is not responding.\n\nReload it now? Whatever has not been saved in it is "
        "lost. Choose No to keep waiting.",
        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    auto alive = weak.lock();
    if (!alive)
        return;
    alive->recovery.asking = false;
    alive->recovery.answered_at = GetTickCount64();
    if (answer == IDYES && alive->alive())
        alive->webview->Reload();
}

}  // namespace

void watch_engine_processes(const std::shared_ptr<ViewState>& state) {
    std::weak_ptr<ViewState> weak = state;
    EventRegistrationToken token{};
    state->webview->add_SourceChanged(
        make_handler<ICoreWebView2SourceChangedEventHandler>(
            IID_ICoreWebView2SourceChangedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*) -> HRESULT {
                if (auto alive = weak.lock(); alive && alive->alive())
                    remember_address(alive);
                return S_OK;
            })
            .Get(),
        &token);
    // Told on the environment, after the web view is gone: only the window must still be there.
    state->recovery.browser_exited = false;
    if (auto environment5 =
            query<ICoreWebView2Environment5>(state->environment, IID_ICoreWebView2Environment5)) {
        environment5->add_BrowserProcessExited(
            make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                IID_ICoreWebView2BrowserProcessExitedEventHandler,
                [weak](ICoreWebView2Environment*,
                       ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                    if (auto alive = weak.lock(); alive && !alive->destroyed)
                        alive->recovery.browser_exited = true;
                    return S_OK;
                })
                .Get(),
            &token);
    }
}

void recover_from(const std::shared_ptr<ViewState>& state, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    std::weak_ptr<ViewState> weak = state;
    if (state->session.asked) {
        // Windows ended the engine for the session's end: nothing is recovered while the
        // session may still end, and nothing said.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            state->recovery.failed_environment = state->environment;
            state->session.browser_lost = true;
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            state->session.page_lost = true;
        }
        return;
    }
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The web view is closed now. Its environment is kept: its BrowserProcessExited,
            // which may come before or after this event, says when the data folder is free.
            state->recovery.failed_environment = state->environment;
            state->backend->post([weak] {
                auto alive = weak.lock();
                if (alive && !alive->destroyed && alive->on_browser_gone)
                    alive->on_browser_gone(alive);
            });
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            state->backend->post([weak] {
                if (auto alive = weak.lock(); alive && alive->alive())
                    reload_after_render_exit(alive);
            });
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            state->backend->post([weak] {
                if (auto alive = weak.lock(); alive && alive->alive())
                    ask_about_unresponsive_page(alive);
            });
            break;
        default:
            // Frames, GPU, utilities: the engine recovers from these by itself.
            break;
    }
}

void continue_session(const std::shared_ptr<ViewState>& state) {
    auto lost = std::exchange(state->session, {});
    std::weak_ptr<ViewState> weak = state;
    if (lost.browser_lost) {
        state->backend->post([weak] {
            auto alive = weak.lock();
            if (alive && !alive->destroyed && alive->on_browser_gone)
                alive->on_browser_gone(alive);
        });
    } else if (lost.page_lost) {
        state->backend->post([weak] {
            if (auto alive = weak.lock(); alive && alive->alive())
                alive->webview->Reload();
        });
    }
}

// Each kind of failure has its own remedy; see recovery.hpp.
void on_process_failed(const StatePtr& state, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (SUCCEEDED(args->get_ProcessFailedKind(&kind)))
        recover_from(state, kind);
}

}  // namespace qm::shell::wv2
