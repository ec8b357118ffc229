#pragma once
// What the parts of the WebView2 backend share about one window: its configuration, the Win32
// window and the engine's objects. The engine's event handlers hold a weak reference to it, so
// an event or a reply that arrives after the window closed does nothing.
#include "shell/webview2/sdk.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/webview2/win32.hpp"

namespace qm::shell::wv2 {

// Runs the loop's messages until `done` holds; fails when the loop ends or the time runs out.
using NestedWait =
    std::function<Result<void>(const std::function<bool()>& done, const std::string& what)>;

// The result slot of an asynchronous engine call; shared with its handler, which may fire after
// a timed-out wait has returned.
template <class T>
struct Completion {
    bool done = false;
    HRESULT result = E_PENDING;
    ComPtr<T> value;
};

struct ViewState : std::enable_shared_from_this<ViewState> {
    WindowConfig config;
    WebviewSetup setup;
    BackendCallbacks callbacks;
    Backend* backend = nullptr;
    HWND window = nullptr;
    Icon icon;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
    // Downloads in flight, kept so that their state events keep coming.
    std::vector<ComPtr<ICoreWebView2DownloadOperation>> downloads;
    // The main-frame navigation in flight that the filter let through: its id and the addresses
    // it has had (the first and each redirect), so that its response can be told from those of
    // frames and page requests.
    struct MainNavigation {
        UINT64 id = 0;
        std::vector<std::string> urls;
        // The address of the document it would replace.
        std::string from;
    } main_navigation;
    // The main-frame navigation that committed last: the engine may report its response after
    // the commit.
    MainNavigation shown_navigation;
    // A main-frame navigation turned into a download of the page's own link: its id, and the
    // address of the program's navigation that ends it before it commits (cancelled as it
    // starts, so the page stays).
    struct DocumentDownload {
        UINT64 id = 0;
        std::string superseding;
    } document_download;
    // Frames' navigations that have not shown a document (yet, or ever: those that became
    // downloads), newest last: a download that answers one of them was a frame's, not the
    // application's own, whatever the address.
    struct FrameNavigation {
        UINT64 id = 0;
        std::string url;
    };
    std::deque<FrameNavigation> frame_navigations;
    // The page's download link for such a navigation, asked for once the application's document
    // is shown again: a script the engine gets while a navigation is in flight runs in the new
    // document (ICoreWebView2::ExecuteScript), and the one the window goes back from is the
    // engine's viewer. `after_back`: it waits for the end of the way back, not of the download.
    struct DownloadLink {
        std::string script;
        bool after_back = false;
    } download_link;
    // The program's own screen is on its way (NavigateToString): its navigation starts with a
    // data: address, which the filter refuses to every page, and passes once.
    bool own_screen_pending = false;
    // The last navigation whose document is the engine's error page.
    UINT64 error_page_navigation = 0;
    // Scheme requests left unanswered on purpose (a bridge call with a wrong key), open until
    // the web view goes.
    std::deque<std::pair<ComPtr<ICoreWebView2WebResourceRequestedEventArgs>,
                         ComPtr<ICoreWebView2Deferral>>>
        unanswered;
    // The browser process ended under the web view: the backend makes a new one.
    std::function<void(const std::shared_ptr<ViewState>&)> on_browser_gone;
    // The session ends: the backend ends the program in order.
    std::function<void(const std::shared_ptr<ViewState>&)> on_session_end;
    // Windows asked whether the session may end and has not yet said whether it does. The
    // runtime ends its processes at the question, also when the end is then cancelled
    // (WebView2Feedback #3700, #3620), and cannot be started again until the answer (#3574):
    // what the engine lost meanwhile is made good only once the session goes on.
    struct Session {
        bool asked = false;
        bool browser_lost = false;
        bool page_lost = false;
    } session;
    bool destroyed = false;
    // A window a page opened (window.open, a link's new-window target): no document scripts, no
    // message channel, no custom schemes, no callbacks to the shell. It holds itself until its
    // native window is gone.
    bool popup = false;
    std::shared_ptr<ViewState> held_by_window;
    // The user asked to close the window and the page is being asked whether it may go (see
    // ask_page_to_close).
    bool close_asked = false;
    // What the engine's process failures leave to the window; see recovery.hpp.
    struct Recovery {
        // The last web address the page was on, reopened in a new web view.
        std::string address;
        // The environment whose browser process failed, kept until it says its processes are
        // gone; and whether the environment of this web view has said so.
        ComPtr<ICoreWebView2Environment> failed_environment;
        bool browser_exited = false;
        // When the page's process last ended and the page was reloaded, newest last.
        std::deque<ULONGLONG> reloads;
        bool reloads_given_up = false;
        // The page not responding: when it was last reported, whether the user is being asked,
        // and when the user last answered.
        ULONGLONG unresponsive_at = 0;
        bool asking = false;
        ULONGLONG answered_at = 0;
    } recovery;

    ViewState() = default;
    ViewState(const ViewState&) = delete;
    ViewState& operator=(const ViewState&) = delete;
    ~ViewState() {
        release_web_view();
        if (window && IsWindow(window)) {
            // A window whose set-up failed half-way: it never reached anyone.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
    }

    [[nodiscard]] bool alive() const { return !destroyed && webview; }

    void release_web_view() {
        downloads.clear();
        if (controller)
            controller->Close();
        unanswered.clear();
        webview.Reset();
        controller.Reset();
        environment.Reset();
    }

    void fit_web_view() const {
        if (!controller || !window)
            return;
        RECT bounds{};
        GetClientRect(window, &bounds);
        controller->put_Bounds(bounds);
    }
};

// How the engine's event handlers and the backend's parts hold a window's state.
using StatePtr = std::shared_ptr<ViewState>;

}  // namespace qm::shell::wv2
