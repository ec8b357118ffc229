#include "shell/webview2/navigation.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/new_window.hpp"
#include "shell/webview2/handler.hpp"
#include "shell/webview2/load_error.hpp"
#include "shell/webview2/web_view.hpp"
#include "shell/webview2/window.hpp"

namespace qm::shell::wv2 {
namespace {

// The address without its fragment, as a request carries it.
std::string without_fragment(std::string url) {
    url.resize(std::min(url.find('#'), url.size()));
    return url;
}

// Bounds the addresses kept for one navigation; the engine gives up on a redirect chain long
// before this.
constexpr size_t kMaxRedirects = 32;
// Bounds the frames' navigations kept: a page may make any number of frames, and a frame's
// download starts soon after its navigation or not at all.
constexpr size_t kMaxFrameNavigations = 64;

void go_back(const StatePtr& state) {
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak] {
        if (auto alive = weak.lock(); alive && alive->alive())
            alive->webview->GoBack();
    });
}

void run_download_link(const StatePtr& state) {
    std::string script = std::exchange(state->download_link, {}).script;
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak, script = std::move(script)] {
        auto alive = weak.lock();
        auto source = utf8_to_utf16(script);
        if (!alive || !alive->alive() || !source)
            return;
        alive->webview->ExecuteScript(wide(*source),
                                      make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
                                          IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                          [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; })
                                          .Get());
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
    auto& link = state->download_link;
    if (id != 0 && id == state->document_download.id) {
        state->document_download.id = 0;
        if (success) {
            state->shown_navigation = {};
            link.after_back = true;
            go_back(state);
        } else if (!link.script.empty()) {
            run_download_link(state);
        }
        return;
    }
    // The way back ends: the application's document is shown again.
    if (success && link.after_back && !link.script.empty())
        run_download_link(state);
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

}  // namespace

void on_navigation_starting(const StatePtr& state, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)))
        return;
    std::string url = take(uri);
    UINT64 id = 0;
    BOOL redirected = FALSE;
    args->get_NavigationId(&id);
    args->get_IsRedirected(&redirected);
    // The page let a close go (window.cpp, ask_page_to_close): the window ends where it is.
    if (state->close_asked && !redirected && url == kCloseAddress) {
        args->put_Cancel(TRUE);
        close_window_for_the_user(state);
        return;
    }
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

// Frames are not judged by the window's filter (they are the page's own business); each
// address a frame's navigation has (the first and each redirect, under one id) is kept until it
// shows a document.
void on_frame_navigation_starting(const StatePtr& state,
                                  ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    UINT64 id = 0;
    if (FAILED(args->get_Uri(&uri)) || FAILED(args->get_NavigationId(&id)))
        return;
    auto& kept = state->frame_navigations;
    kept.push_back({id, without_fragment(take(uri))});
    while (kept.size() > kMaxFrameNavigations)
        kept.pop_front();
}

void on_frame_navigation_completed(const StatePtr& state,
                                   ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL success = FALSE;
    UINT64 id = 0;
    if (FAILED(args->get_IsSuccess(&success)) || !success || FAILED(args->get_NavigationId(&id)))
        return;
    std::erase_if(state->frame_navigations, [id](const auto& kept) { return kept.id == id; });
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

// A blank window takes the origin of the document that opened it: the hosted application's
// own documents get one, a frame of another host none. The engine names the frame that asked
// (ICoreWebView2NewWindowRequestedEventArgs3::get_OriginalSourceFrameInfo); without it, no one.
bool opened_by_own_document(const ViewState& state,
                            ICoreWebView2NewWindowRequestedEventArgs* args) {
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> held(args);
    auto args3 = query<ICoreWebView2NewWindowRequestedEventArgs3>(
        held, IID_ICoreWebView2NewWindowRequestedEventArgs3);
    ComPtr<ICoreWebView2FrameInfo> frame;
    LPWSTR source = nullptr;
    if (!args3 || FAILED(args3->get_OriginalSourceFrameInfo(frame.GetAddressOf())) || !frame ||
        FAILED(frame->get_Source(&source)))
        return false;
    auto url = Url::parse(take(source));
    if (!url)
        return false;
    const auto& origins = state.setup.document_origins;
    return origins.empty() || std::ranges::find(origins, url->origin()) != origins.end();
}

// The opener's window, for a window of its page: the same navigation filter and offline screen,
// nothing of the shell in its documents. The filter refuses about:blank, which would take any
// opener's origin; a blank window was judged by its opener above.
StatePtr popup_state(const ViewState& opener) {
    auto state = std::make_shared<ViewState>();
    state->popup = true;
    state->backend = opener.backend;
    state->environment = opener.environment;
    state->config = popup_config(opener.config);
    state->setup.document_origins = opener.setup.document_origins;
    state->setup.data_directory_name = opener.setup.data_directory_name;
    state->setup.icon = opener.setup.icon;
    return state;
}

// The window.open() of the page gets the new web view (put_NewWindow) once it exists: the
// request is held with its deferral until then. A window that cannot be made leaves the page
// with null, as a blocked popup would.
void open_popup(const StatePtr& opener, ICoreWebView2NewWindowRequestedEventArgs* args) {
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> request(args);
    ComPtr<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.GetAddressOf())) || !deferral)
        return;
    auto state = popup_state(*opener);
    ComPtr<ICoreWebView2WindowFeatures> features;
    BOOL sized = FALSE;
    if (SUCCEEDED(args->get_WindowFeatures(features.GetAddressOf())) && features &&
        SUCCEEDED(features->get_HasSize(&sized)) && sized) {
        UINT32 width = 0, height = 0;
        if (SUCCEEDED(features->get_Width(&width)) && SUCCEEDED(features->get_Height(&height)) &&
            width > 0 && height > 0) {
            state->config.width = static_cast<int>(width);
            state->config.height = static_cast<int>(height);
        }
    }
    auto made = create_native_window(*state, GetModuleHandleW(nullptr));
    if (!made || !state->environment) {
        deferral->Complete();
        return;
    }
    state->held_by_window = state;
    auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [state, request, deferral](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            bool ready = SUCCEEDED(result) && controller && !state->destroyed && state->window;
            if (ready) {
                state->controller = controller;
                ready = SUCCEEDED(controller->get_CoreWebView2(state->webview.GetAddressOf())) &&
                        state->webview && set_up_popup_web_view(state) &&
                        SUCCEEDED(request->put_NewWindow(state->webview.Get()));
            }
            deferral->Complete();
            if (!ready) {
                std::fprintf(stderr, "a window the page asked for could not be made\n");
                if (controller)
                    controller->Close();
                state->controller.Reset();
                state->webview.Reset();
                if (state->window)
                    DestroyWindow(state->window);
                return S_OK;
            }
            state->fit_web_view();
            state->controller->put_IsVisible(TRUE);
            ShowWindow(state->window, SW_SHOWNORMAL);
            SetForegroundWindow(state->window);
            return S_OK;
        });
    if (FAILED(state->environment->CreateCoreWebView2Controller(state->window, created.Get()))) {
        deferral->Complete();
        DestroyWindow(state->window);
    }
}

void on_new_window_requested(const StatePtr& state,
                             ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Whatever is decided, the engine opens no window of its own: a window is the program's, or
    // there is none.
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)))
        return;
    std::string url = take(uri);
    NavigationDecision filter = NavigationDecision::allow;
    if (!is_blank_address(url) && state->config.on_navigation)
        filter = state->config.on_navigation(url);
    if (new_window_action(url, filter) != NewWindowAction::open_window)
        return;
    if (is_blank_address(url) && !opened_by_own_document(*state, args)) {
        std::fprintf(stderr, "a blank window of another origin was not opened\n");
        return;
    }
    open_popup(state, args);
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
    state->download_link = {download_script(response.url), committed};
    if (in_flight) {
        // Started here, before the handler returns: the sooner, the likelier ahead of the commit.
        // The navigation's end then asks the page for the link.
        std::string superseding = without_fragment(navigation.from);
        auto target = utf8_to_utf16(superseding);
        state->document_download = {navigation.id, superseding};
        if (!target || FAILED(state->webview->Navigate(wide(*target)))) {
            state->document_download = {};
            state->download_link = {};
        }
    } else {
        state->shown_navigation = {};
        go_back(state);
    }
}

}  // namespace qm::shell::wv2
