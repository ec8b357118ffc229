#include "shell/webview2/web_view_events.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/new_window.hpp"
#include "shell/webview2/handler.hpp"
#include "shell/webview2/recovery.hpp"
#include "shell/webview2/scheme_responses.hpp"

namespace qm::shell::wv2 {
namespace {

// The address without its fragment, as a request carries it.
std::string without_fragment(std::string url) {
    url.resize(std::min(url.find('#'), url.size()));
    return url;
}

// The message channel, first of the scripts: window.ipc.postMessage(text), frozen so that a page
// cannot swap it. The engine's postMessage is taken before any page script runs, so a page that
// replaces chrome.webview.postMessage later does not see the bridge's traffic.
constexpr const char* kChannelScript = R"js(
(function () {
  var webview = window.chrome && window.chrome.webview;
  var post = webview ? webview.postMessage.bind(webview) : function (message) {
    window.chrome.webview.postMessage(message);
  };
  Object.defineProperty(window, "ipc", {
    value: Object.freeze({ postMessage: function (message) { post(message); } }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";

// WebView2 runs document-creation scripts in every frame; the shell's scripts belong to the top
// frame only, as the interface promises.
std::string top_frame_only(const std::string& script) {
    return "if (window === window.top) {\n" + script + "\n}\n";
}

using StatePtr = std::shared_ptr<ViewState>;

// An engine event handler around `on_event`, which runs only while the window lives. The
// handler returns S_OK whatever happens: the engine has nothing to do with a failure of ours.
template <class HandlerInterface, class Sender, class Args>
ComPtr<HandlerInterface> bind(const IID& iid, const StatePtr& state,
                              void (*on_event)(const StatePtr&, Args*)) {
    std::weak_ptr<ViewState> weak = state;
    return make_handler<HandlerInterface>(iid, [weak, on_event](Sender*, Args* args) -> HRESULT {
        if (auto alive = weak.lock(); alive && alive->alive() && args)
            on_event(alive, args);
        return S_OK;
    });
}

// Bounds the addresses kept for one navigation; the engine gives up on a redirect chain long
// before this.
constexpr size_t kMaxRedirects = 32;

void on_navigation_starting(const StatePtr& state, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)))
        return;
    std::string url = take(uri);
    UINT64 id = 0;
    BOOL redirected = FALSE;
    args->get_NavigationId(&id);
    args->get_IsRedirected(&redirected);
    // The program's own navigation that ended a navigation turned into a download: its work is
    // done as it starts, and it never leaves.
    if (auto& download = state->document_download;
        !redirected && !download.superseding.empty() && url == download.superseding) {
        download.superseding.clear();
        args->put_Cancel(TRUE);
        return;
    }
    bool own_screen = state->own_screen_pending && !redirected && url.starts_with("data:");
    if (own_screen)
        state->own_screen_pending = false;
    // Only the decision is made here; whatever the filter hands on runs later from the loop.
    bool allowed = own_screen || !state->config.on_navigation ||
                   state->config.on_navigation(url) != NavigationDecision::cancel;
    auto& current = state->main_navigation;
    bool same = redirected && id == current.id;
    if (!allowed) {
        args->put_Cancel(TRUE);
        if (same)
            current = {};
        return;
    }
    if (!same) {
        LPWSTR source = nullptr;
        current = {id, {}, SUCCEEDED(state->webview->get_Source(&source)) ? take(source) : ""};
    }
    // The request that leaves has no fragment; its response is matched on that form.
    url = without_fragment(std::move(url));
    if (current.urls.size() < kMaxRedirects)
        current.urls.push_back(std::move(url));
}

// What a failed navigation means to the user; none when it is not the connection's failure
// (cancelled or replaced, a redirect refused, credentials asked for).
std::optional<LoadFailureCause> load_failure_cause(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
            return LoadFailureCause::secure_connection;
        case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
            return LoadFailureCause::offline;
        case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
            return LoadFailureCause::host_not_found;
        case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
        case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
            return LoadFailureCause::unreachable;
        default:
            return std::nullopt;
    }
}

void go_back(const StatePtr& state) {
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak] {
        if (auto alive = weak.lock(); alive && alive->alive())
            alive->webview->GoBack();
    });
}

// The main-frame navigation that ends is no longer in flight; one that committed is the one
// shown. A navigation turned into a download that the engine committed all the same (it had
// handled the response before the program could end it) is left for the document before it.
void note_navigation_end(const StatePtr& state, ICoreWebView2NavigationCompletedEventArgs* args,
                         UINT64 id) {
    BOOL success = FALSE;
    if (FAILED(args->get_IsSuccess(&success)))
        success = FALSE;
    if (id != 0 && id == state->main_navigation.id) {
        if (success)
            state->shown_navigation = std::move(state->main_navigation);
        state->main_navigation = {};
    }
    if (id != 0 && id == state->document_download.id) {
        state->document_download.id = 0;
        if (success) {
            state->shown_navigation = {};
            go_back(state);
        }
    }
}

void on_content_loading(const StatePtr& state, ICoreWebView2ContentLoadingEventArgs* args) {
    BOOL error_page = FALSE;
    UINT64 id = 0;
    if (SUCCEEDED(args->get_IsErrorPage(&error_page)) && error_page &&
        SUCCEEDED(args->get_NavigationId(&id)))
        state->error_page_navigation = id;
}

// A navigation that never reached its server shows the program's own page in place of the
// engine's. WebView2 has no content for a failed address, so the page is shown as a document of
// its own and goes back to the address by itself.
void on_navigation_completed(const StatePtr& state,
                             ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    note_navigation_end(state, args, id);
    BOOL success = TRUE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    // A new document, or the engine's error page in its place; a navigation stopped before it
    // left (by the filter, or turned into a download) left the page as it was.
    if (state->callbacks.on_document_created && SUCCEEDED(args->get_IsSuccess(&success)) &&
        (success || (SUCCEEDED(args->get_WebErrorStatus(&status)) &&
                     status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED &&
                     status != COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED))) {
        state->callbacks.on_document_created();
    }
    success = TRUE;
    status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    if (!state->config.on_load_failed || FAILED(args->get_IsSuccess(&success)) || success ||
        FAILED(args->get_WebErrorStatus(&status)))
        return;
    // WebView2 reports a navigation that became a download, or that was stopped or replaced by
    // a newer one, with the status of a connection cut short: none of these left the page, and
    // only the engine's error page in its place says the server was never reached.
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED &&
        (id == 0 || id != state->error_page_navigation))
        return;
    auto cause = load_failure_cause(status);
    LPWSTR source = nullptr;
    if (!cause || !state->webview || FAILED(state->webview->get_Source(&source)))
        return;
    auto page = state->config.on_load_failed(LoadFailure{take(source), *cause});
    if (!page)
        return;
    if (auto text = utf8_to_utf16(*page)) {
        state->own_screen_pending = true;
        state->webview->NavigateToString(wide(*text));
    }
}

void on_new_window_requested(const StatePtr& state,
                             ICoreWebView2NewWindowRequestedEventArgs* args) {
    // The shell has one window per web view: no request makes another.
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)))
        return;
    std::string url = take(uri);
    NavigationDecision filter =
        state->config.on_navigation ? state->config.on_navigation(url) : NavigationDecision::allow;
    if (new_window_action(url, filter) != NewWindowAction::navigate_here)
        return;
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak, url] {
        auto alive = weak.lock();
        if (!alive || !alive->alive())
            return;
        if (auto target = utf8_to_utf16(url))
            alive->webview->Navigate(wide(*target));
    });
}

// The host message channel; the sender is named by the document that posted. The bridge runs
// from the loop, after the engine's event has returned.
void on_web_message_received(const StatePtr& state,
                             ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!state->setup.on_message)
        return;
    LPWSTR text = nullptr;
    // Only strings, as window.ipc.postMessage promises; anything else is dropped.
    if (FAILED(args->TryGetWebMessageAsString(&text)))
        return;
    (void)take(text);
    // The text whole, from its JSON form: the plain one ends at a NUL, and the part before it
    // would pass for the whole message. The bridge refuses a NUL as on the scheme.
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json)))
        return;
    auto parsed = parse_json(take(json));
    if (!parsed || !parsed->is_string())
        return;
    std::string message = parsed->get<std::string>();
    LPWSTR source = nullptr;
    std::string page = SUCCEEDED(args->get_Source(&source)) ? take(source) : "";
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak, message = std::move(message), page = std::move(page)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->alive() && alive->setup.on_message)
            alive->setup.on_message(std::move(message), std::move(page));
    });
}

void on_resource_requested(const StatePtr& state,
                           ICoreWebView2WebResourceRequestedEventArgs* args) {
    on_web_resource_requested(state, args);
}

// A main-frame response as the engine reports it, and the document it would replace.
struct MainFrameResponse {
    std::string url;
    std::string method;
    int status = 0;
    std::string content_type;
    std::string content_disposition;
    std::string page_url;
};

// The engine shows a PDF in place of the page, which in a window without navigation controls
// leaves the user in a viewer with no way back to the application. A PDF of the page's own
// origin is downloaded instead, and the download handler hands it to the system's reader, as
// the Linux backend does with every response its engine cannot show. An attachment needs
// nothing: the engine downloads it by itself and the page stays. Only a plain GET can be asked
// again as a download; the origin must be the page's, or the page's link would not download.
bool becomes_download(const MainFrameResponse& response) {
    if (response.method != "GET" || response.status < 200 || response.status > 299 ||
        !iequals(header_value_token(response.content_type), "application/pdf") ||
        iequals(header_value_token(response.content_disposition), "attachment"))
        return false;
    auto target = Url::parse(response.url);
    auto page = Url::parse(response.page_url);
    return target && page && is_web_address(response.url) && target->origin() == page->origin();
}

// Asks the page for the address as a download: a link of its own origin with the download
// attribute, clicked outside the document, so that the page's own click handlers (a router's,
// the opener's interception) never see it.
std::string download_script(const std::string& url) {
    return "(function () {\n"
           "  var link = document.createElement(\"a\");\n"
           "  link.href = " +
           js_string_literal(url) +
           ";\n"
           "  link.download = \"\";\n"
           "  link.click();\n"
           "})();\n";
}

std::string response_header(ICoreWebView2HttpResponseHeaders* headers, const wchar_t* name) {
    LPWSTR value = nullptr;
    BOOL present = FALSE;
    if (FAILED(headers->Contains(name, &present)) || !present ||
        FAILED(headers->GetHeader(name, &value)))
        return {};
    return take(value);
}

// Watches the responses of main-frame navigations. The engine handles a response in no set order
// with this handler and does not wait for it, so a navigation turned into a download may still
// be in flight here, or already committed:
// - in flight, a navigation of the program's own ends it before it commits, and is cancelled as
//   it starts; Stop() would end it too, but also every fetch of the page, the bridge's calls
//   over the custom scheme among them;
// - committed, the window goes back to the document it replaced.
// Either way the page asks for the address as a download with a link of its own.
void on_response_received(const StatePtr& state,
                          ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if ((state->main_navigation.urls.empty() && state->shown_navigation.urls.empty()) ||
        FAILED(args->get_Request(request.GetAddressOf())) || !request ||
        FAILED(request->get_Uri(&uri)))
        return;
    MainFrameResponse response;
    response.url = take(uri);
    auto names = [&response](const ViewState::MainNavigation& navigation) {
        return std::ranges::find(navigation.urls, response.url) != navigation.urls.end();
    };
    LPWSTR shown = nullptr;
    bool in_flight = names(state->main_navigation);
    bool committed = !in_flight && names(state->shown_navigation) &&
                     SUCCEEDED(state->webview->get_Source(&shown)) &&
                     without_fragment(take(shown)) == response.url;
    if (!in_flight && !committed)
        return;
    const auto& navigation = in_flight ? state->main_navigation : state->shown_navigation;
    ComPtr<ICoreWebView2WebResourceResponseView> view;
    ComPtr<ICoreWebView2HttpResponseHeaders> headers;
    LPWSTR method = nullptr;
    if (FAILED(request->get_Method(&method)) || FAILED(args->get_Response(view.GetAddressOf())) ||
        !view || FAILED(view->get_StatusCode(&response.status)) ||
        FAILED(view->get_Headers(headers.GetAddressOf())) || !headers) {
        CoTaskMemFree(method);
        return;
    }
    response.method = take(method);
    response.page_url = navigation.from;
    response.content_type = response_header(headers.Get(), L"Content-Type");
    response.content_disposition = response_header(headers.Get(), L"Content-Disposition");
    if (!becomes_download(response))
        return;
    if (in_flight) {
        // Started here, before the handler returns: the sooner, the likelier ahead of the commit.
        std::string superseding = without_fragment(navigation.from);
        auto target = utf8_to_utf16(superseding);
        state->document_download = {navigation.id, superseding};
        if (!target || FAILED(state->webview->Navigate(wide(*target))))
            state->document_download = {};
    } else {
        state->shown_navigation = {};
    }
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak, script = download_script(response.url), committed] {
        auto alive = weak.lock();
        auto source = utf8_to_utf16(script);
        if (!alive || !alive->alive() || !source)
            return;
        alive->webview->ExecuteScript(wide(*source),
                                      make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
                                          IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                          [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; })
                                          .Get());
        if (committed)
            alive->webview->GoBack();
    });
}

// A download has ended when it completed or was interrupted for good; an interrupted one that
// can resume (paused, or waiting for the network) has not.
void on_download_state_changed(const StatePtr& state, ICoreWebView2DownloadOperation* operation,
                               const std::string& url) {
    COREWEBVIEW2_DOWNLOAD_STATE now{};
    if (FAILED(operation->get_State(&now)) || now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
        return;
    if (now == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
        BOOL can_resume = FALSE;
        if (SUCCEEDED(operation->get_CanResume(&can_resume)) && can_resume)
            return;
    }
    // Keep the operation alive through this call; drop our hold.
    ComPtr<ICoreWebView2DownloadOperation> self(operation);
    std::erase_if(state->downloads,
                  [operation](const auto& held) { return held.Get() == operation; });
    if (!state->config.on_download)
        return;
    DownloadEvent finished;
    finished.kind = DownloadEvent::Kind::finished;
    finished.url = url;
    finished.success = now == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
    LPWSTR path = nullptr;
    if (SUCCEEDED(operation->get_ResultFilePath(&path))) {
        std::string saved = take(path);
        if (!saved.empty())
            finished.path = std::move(saved);
    }
    (void)state->config.on_download(finished);
}

// Asked when a download starts; told when it ends.
void on_download_starting(const StatePtr& state, ICoreWebView2DownloadStartingEventArgs* args) {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (FAILED(args->get_DownloadOperation(operation.GetAddressOf())) || !operation)
        return;
    LPWSTR uri = nullptr;
    std::string url = SUCCEEDED(operation->get_Uri(&uri)) ? take(uri) : "";
    if (state->config.on_download) {
        DownloadEvent requested;
        requested.kind = DownloadEvent::Kind::requested;
        requested.url = url;
        if (!state->config.on_download(requested)) {
            args->put_Cancel(TRUE);
            return;
        }
    }
    // The engine's default path stands: the user's download folder.
    std::weak_ptr<ViewState> weak = state;
    EventRegistrationToken token{};
    operation->add_StateChanged(
        make_handler<ICoreWebView2StateChangedEventHandler>(
            IID_ICoreWebView2StateChangedEventHandler,
            [weak, url](ICoreWebView2DownloadOperation* sender, IUnknown*) -> HRESULT {
                if (auto alive = weak.lock(); alive && !alive->destroyed && sender)
                    on_download_state_changed(alive, sender, url);
                return S_OK;
            })
            .Get(),
        &token);
    state->downloads.push_back(operation);
}

// Each kind of failure has its own remedy; see recovery.hpp.
void on_process_failed(const StatePtr& state, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (SUCCEEDED(args->get_ProcessFailedKind(&kind)))
        recover_from(state, kind);
}

// Release builds keep DevTools closed: with them the page's injected scripts, invoke key
// included, are one keypress away. The status bubble goes as on the Linux backend. The
// default context menu stays (copy, paste and spelling in the application's forms; its
// "Inspect" entry goes with DevTools).
Result<void> apply_settings(ViewState& state) {
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT hr = state.webview->get_Settings(settings.GetAddressOf());
    if (FAILED(hr) || !settings)
        return fail("could not read the web view's settings: " + hresult_text(hr));
    constexpr BOOL kDevTools = kDeveloperTools ? TRUE : FALSE;
    for (HRESULT set :
         {settings->put_AreDevToolsEnabled(kDevTools), settings->put_IsStatusBarEnabled(FALSE),
          settings->put_AreDefaultContextMenusEnabled(TRUE)}) {
        if (FAILED(set))
            return fail("could not set up the web view: " + hresult_text(set));
    }
    return {};
}

// Scripts at document creation, the channel first. The engine takes them asynchronously: the
// first document must not be created before every one is in.
Result<void> add_document_scripts(ViewState& state, const NestedWait& wait) {
    std::vector<std::string> scripts{kChannelScript};
    scripts.insert(scripts.end(), state.setup.init_scripts.begin(), state.setup.init_scripts.end());
    struct Progress {
        size_t left = 0;
        HRESULT first_error = S_OK;
    };
    auto progress = std::make_shared<Progress>();
    auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [progress](HRESULT result, LPCWSTR) -> HRESULT {
            if (FAILED(result) && SUCCEEDED(progress->first_error))
                progress->first_error = result;
            if (progress->left > 0)
                --progress->left;
            return S_OK;
        });
    for (const auto& script : scripts) {
        auto source = utf8_to_utf16(top_frame_only(script));
        if (!source)
            return std::unexpected(source.error());
        ++progress->left;
        HRESULT hr = state.webview->AddScriptToExecuteOnDocumentCreated(wide(*source), added.Get());
        if (FAILED(hr))
            return fail("could not add a document script: " + hresult_text(hr));
    }
    if (auto waited = wait([progress] { return progress->left == 0; }, "adding the page scripts");
        !waited)
        return std::unexpected(waited.error());
    if (FAILED(progress->first_error))
        return fail("could not add a document script: " + hresult_text(progress->first_error));
    return {};
}

}  // namespace

Result<void> set_up_web_view(const std::shared_ptr<ViewState>& state, const NestedWait& wait) {
    ICoreWebView2* webview = state->webview.Get();
    EventRegistrationToken token{};

    if (auto r = apply_settings(*state); !r)
        return r;

    // No native drop handler is installed, whatever the window's file-drop setting: the web
    // view keeps accepting drops from outside (AllowExternalDrop stays at its default), so a
    // file dragged in from Explorer reaches the page as ordinary HTML5 drag-and-drop events.
    if (auto r = add_scheme_filters(*state); !r)
        return r;
    webview->add_WebResourceRequested(
        bind<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2WebResourceRequestedEventHandler, state, on_resource_requested)
            .Get(),
        &token);
    webview->add_WebMessageReceived(
        bind<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2WebMessageReceivedEventHandler, state, on_web_message_received)
            .Get(),
        &token);
    webview->add_NavigationStarting(
        bind<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2>(
            IID_ICoreWebView2NavigationStartingEventHandler, state, on_navigation_starting)
            .Get(),
        &token);
    webview->add_NavigationCompleted(
        bind<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2NavigationCompletedEventHandler, state, on_navigation_completed)
            .Get(),
        &token);
    webview->add_ContentLoading(
        bind<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2>(
            IID_ICoreWebView2ContentLoadingEventHandler, state, on_content_loading)
            .Get(),
        &token);
    webview->add_NewWindowRequested(
        bind<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2NewWindowRequestedEventHandler, state, on_new_window_requested)
            .Get(),
        &token);
    webview->add_ProcessFailed(
        bind<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2ProcessFailedEventHandler, state, on_process_failed)
            .Get(),
        &token);
    watch_engine_processes(state);
    if (auto webview2 = query<ICoreWebView2_2>(state->webview, IID_ICoreWebView2_2)) {
        webview2->add_WebResourceResponseReceived(
            bind<ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2>(
                IID_ICoreWebView2WebResourceResponseReceivedEventHandler, state,
                on_response_received)
                .Get(),
            &token);
    }
    if (auto webview4 = query<ICoreWebView2_4>(state->webview, IID_ICoreWebView2_4)) {
        webview4->add_DownloadStarting(
            bind<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2>(
                IID_ICoreWebView2DownloadStartingEventHandler, state, on_download_starting)
                .Get(),
            &token);
    }
    return add_document_scripts(*state, wait);
}

}  // namespace qm::shell::wv2
