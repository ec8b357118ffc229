#include "web_view.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "controller.hpp"
#include "steps.hpp"

namespace standin {

bool WebView::accepts(REFIID riid) const {
    return !(IsEqualIID(riid, IID_ICoreWebView2_22) &&
             !Runtime::get().setting("no-webview22").empty());
}

HRESULT STDMETHODCALLTYPE WebView::Navigate(LPCWSTR uri) {
    if (closed)
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    std::string target = narrow(uri);
    log("\"call\":\"Navigate\",\"uri\":" + quote(target));
    navigated = true;
    // The engine starts the navigation later, from its own loop: NavigationStarting is an
    // event of the navigation, never raised inside Navigate() (ICoreWebView2::Navigate,
    // add_NavigationStarting; Navigation events for WebView2 apps).
    Ref<WebView> self(this);
    Runtime::get().post([self, target] {
        if (self->kept_by_page())
            return;
        self->start_navigation(target);
        Runtime::get().start_steps();
    });
    return S_OK;
}

// A page that asks before it is left (a beforeunload handler, after the user worked in it) is
// asked before a navigation away starts; NavigationStarting comes only for a navigation that
// goes ahead, and one the user stays for never starts (Chromium runs beforeunload before it
// begins the navigation; ICoreWebView2::add_NavigationStarting: "runs when the WebView main
// frame is requesting permission to navigate"). The dialog is the engine's own while
// AreDefaultScriptDialogsEnabled is TRUE; FALSE would raise ScriptDialogOpening of kind
// COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD instead (ICoreWebView2Settings,
// ICoreWebView2ScriptDialogOpeningEventArgs), which the program does not ask for.
bool WebView::kept_by_page() {
    auto& answers = Runtime::get().beforeunload_answers;
    if (popup || answers.empty() || !(source.starts_with("http:") || source.starts_with("https:")))
        return false;
    std::string answer = answers.front();
    answers.erase(answers.begin());
    BOOL engine_dialog = TRUE;
    settings->get_AreDefaultScriptDialogsEnabled(&engine_dialog);
    log("\"event\":\"beforeunload\",\"answer\":" + quote(answer) +
        ",\"dialog\":" + quote(engine_dialog ? "engine" : "ScriptDialogOpening"));
    return answer == "stay";
}

// NavigationStarting through the handlers; the document changes unless they cancel. A cancelled
// navigation ends all the same: "Even for cancelled navigations you will get a
// NavigationCompleted event" (WebView2Feedback #1517, from the WebView2 team), failed with
// OPERATION_CANCELED (the status #892 and #1506 report for it).
bool WebView::start_navigation(const std::string& target) {
    end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
    UINT64 id = ++navigations;
    if (!ask_navigation(target, id, FALSE)) {
        complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        return false;
    }
    show(target);
    return true;
}

void WebView::log_script_ran(int index, const std::string& hash, const std::string& document) {
    log("\"event\":\"script-ran\",\"index\":" + std::to_string(index) + ",\"fnv\":" + quote(hash) +
        ",\"document\":" + quote(document) +
        ",\"error_page\":" + (showing_error_page ? "true" : "false"));
}

// The scripts issued during the navigation in flight: run in its document, or lost with it.
void WebView::settle_scripts(bool committed) {
    for (auto& [index, hash] : std::exchange(scripts_for_next_document, {})) {
        if (committed)
            log_script_ran(index, hash, source);
        else
            log("\"event\":\"script-lost\",\"index\":" + std::to_string(index) +
                ",\"fnv\":" + quote(hash));
    }
}

void WebView::show(const std::string& document) {
    source = document;
    showing_error_page = false;
    history.push_back(document);
    raise_source_changed(TRUE);
}

// A navigation starts while another waits for the engine to handle its response: the one in
// flight ends (net::ERR_ABORTED, reported as CONNECTION_ABORTED: WebView2Feedback #2163),
// before the new one's request leaves, even when a handler then cancels the new one, and the
// page and its fetches stay (chromium/recording.json, "refused-navigation-during-navigation-
// and-fetch"; a cancelled navigation leaves "the current page's content intact", and its GET
// request may already have left: ICoreWebView2NavigationStartingEventArgs::put_Cancel).
// Stop() ends it the same way ("stop-during-navigation-and-fetch").
void WebView::end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    if (!in_flight.active)
        return;
    in_flight.active = false;
    settle_scripts(false);
    complete(in_flight.id, status);
}

void WebView::complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    Ref<NavigationCompletedArgs> args(new NavigationCompletedArgs(status, id), false);
    navigation_completed.raise(static_cast<ICoreWebView2*>(this),
                               static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
    log("\"event\":\"navigation-completed\",\"id\":" + std::to_string(id) +
        ",\"status\":" + std::to_string(status));
}

// ICoreWebView2::add_ContentLoading: raised for the document a navigation commits, the
// engine's error page included (ICoreWebView2ContentLoadingEventArgs::get_IsErrorPage),
// after NavigationStarting and before NavigationCompleted.
void WebView::loading(UINT64 id, BOOL error_page) {
    Ref<ContentLoadingArgs> args(new ContentLoadingArgs(id, error_page), false);
    content_loading.raise(static_cast<ICoreWebView2*>(this),
                          static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
}

// Stop() cancels every fetch that has not reached the page: the page's fetch fails
// (chromium/recording.json: "TypeError: Failed to fetch").
void WebView::cancel_fetches() {
    auto pending = std::exchange(fetches, {});
    for (auto& fetch : pending) {
        if (fetch->settled)
            continue;
        fetch->settled = true;
        log("\"event\":\"response\",\"url\":" + quote(fetch->url) + ",\"cancelled\":true");
        if (fetch->on_cancel)
            fetch->on_cancel();
    }
}

// ICoreWebView2::add_SourceChanged: raised when Source changes, for a new document and for
// a same-document navigation (a fragment, history.pushState to another address) alike.
void WebView::raise_source_changed(BOOL new_document) {
    Ref<SourceChangedArgs> args(new SourceChangedArgs(new_document), false);
    source_changed.raise(static_cast<ICoreWebView2*>(this),
                         static_cast<ICoreWebView2SourceChangedEventArgs*>(args.get()));
}

// NavigationStarting alone: whether the handlers let the navigation (or its redirect) go on.
bool WebView::ask_navigation(const std::string& target, UINT64 id, BOOL redirected) {
    Ref<NavigationStartingArgs> args(new NavigationStartingArgs(target, id, redirected), false);
    navigation_starting.raise(static_cast<ICoreWebView2*>(this),
                              static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    log("\"event\":\"navigation\",\"uri\":" + quote(target) + ",\"redirected\":" +
        (redirected ? "true" : "false") + ",\"cancelled\":" + (args->cancel ? "true" : "false"));
    return !args->cancel;
}

// A navigation like Navigate's, started later from the engine's loop, whose NavigationStarting
// carries a data: URI: the reference's own EnsureHttps sample cancels it for not being https
// (MicrosoftDocs/edge-developer #1172). The new document's origin, and so the source, is
// about:blank (ICoreWebView2::NavigateToString).
HRESULT STDMETHODCALLTYPE WebView::NavigateToString(LPCWSTR html) {
    std::string text = narrow(html);
    log("\"call\":\"NavigateToString\",\"html\":" + quote(text));
    navigated = true;
    Ref<WebView> self(this);
    std::string uri = "data:text/html;charset=utf-8;base64," + qm::base64_encode(text);
    Runtime::get().post([self, uri] {
        self->end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
        UINT64 id = ++self->navigations;
        if (!self->ask_navigation(uri, id, FALSE)) {
            self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            return;
        }
        self->show("about:blank");
        self->loading(id, FALSE);
        self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    });
    return S_OK;
}

// Back to the document before this one, as a navigation of its own.
HRESULT STDMETHODCALLTYPE WebView::GoBack() {
    log("\"call\":\"GoBack\"");
    Ref<WebView> self(this);
    Runtime::get().post([self] {
        if (self->history.size() < 2)
            return;
        self->end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
        std::string back = self->history[self->history.size() - 2];
        UINT64 id = ++self->navigations;
        if (!self->ask_navigation(back, id, FALSE)) {
            self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            return;
        }
        self->history.pop_back();
        self->source = back;
        self->raise_source_changed(TRUE);
        self->loading(id, FALSE);
        self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
        log("\"event\":\"went-back\",\"uri\":" + quote(back));
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
WebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    log("\"call\":\"AddWebResourceRequestedFilter\",\"uri\":" + quote(narrow(uri)) +
        ",\"context\":" + std::to_string(context));
    filters.push_back(narrow(uri));
    filter_kinds.push_back(0);
    filter_contexts.push_back(context);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
    log("\"call\":\"AddWebResourceRequestedFilterWithRequestSourceKinds\",\"uri\":" +
        quote(narrow(uri)) + ",\"context\":" + std::to_string(context) +
        ",\"kinds\":" + std::to_string(static_cast<unsigned>(kinds)) +
        ",\"after_navigation\":" + (navigated ? "true" : "false"));
    filters.push_back(narrow(uri));
    // "To receive all raised events filters have to be added before main page navigation"
    // (ICoreWebView2_22::AddWebResourceRequestedFilterWithRequestSourceKinds). Which events a
    // later filter misses the page does not say: here, a guess, the workers' (they may have
    // started with the page), while the page's own requests are raised as for a filter of the
    // older call.
    unsigned covered = static_cast<unsigned>(kinds);
    if (navigated)
        covered &= COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    filter_kinds.push_back(covered);
    filter_contexts.push_back(context);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    int index = scripts_added++;
    std::string text = narrow(script);
    if (auto at = text.find("\"invokeKey\":\""); at != std::string::npos) {
        at += 13;
        Runtime::get().invoke_key = text.substr(at, text.find('"', at) - at);
    }
    log("\"call\":\"AddScriptToExecuteOnDocumentCreated\",\"index\":" + std::to_string(index) +
        ",\"script\":" + quote(narrow(script)));
    Runtime& runtime = Runtime::get();
    HRESULT result = S_OK;
    std::string fail = runtime.setting("script-fail");
    if (!fail.empty() && std::atoi(fail.c_str()) == index)
        result =
            static_cast<HRESULT>(std::strtoul(fail.substr(fail.find(' ') + 1).c_str(), nullptr, 0));
    // The handler gets the script's id, or the error, later: the call itself only starts
    // the addition (ICoreWebView2::AddScriptToExecuteOnDocumentCreated and its completed
    // handler's Invoke(errorCode, id)); script-delay and script-fail play a slow and a
    // failed addition.
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    auto complete = [done, index, result] {
        log("\"event\":\"script-added\",\"index\":" + std::to_string(index) +
            ",\"result\":" + quote(hex(result)));
        if (done)
            done->Invoke(result, SUCCEEDED(result) ? L"script-id" : nullptr);
    };
    int delay = std::atoi(runtime.setting("script-delay").c_str());
    if (delay > 0)
        runtime.after(static_cast<UINT>(delay), complete);
    else
        runtime.post(complete);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    std::string text = narrow(script);
    log("\"call\":\"ExecuteScript\",\"during_event\":" + during_event() +
        ",\"length\":" + std::to_string(text.size()) + ",\"fnv\":" + quote(fnv(text)) +
        ",\"script\":" + quote(text.size() > 65536 ? text.substr(0, 65536) : text));
    Runtime::get().scripts_evaluated.push_back(text.size() > 1024 ? text.substr(0, 1024) : text);
    // "If the method is run after the NavigationStarting event during a navigation, the script
    // runs in the new document when loading it, around the time ContentLoading is run"
    // (ICoreWebView2::ExecuteScript). A navigation that then commits nothing (a download, one
    // ended by a newer navigation) takes its scripts with it: a guess, the reference is silent.
    int index = scripts_executed++;
    std::string hash = fnv(text);
    if (in_flight.active)
        scripts_for_next_document.emplace_back(index, hash);
    else
        log_script_ran(index, hash, source);
    // The result comes to the handler later, as JSON; a script whose value is undefined gives
    // "null" (ICoreWebView2::ExecuteScript).
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    Runtime::get().post([done] {
        if (done)
            done->Invoke(S_OK, L"null");
    });
    return S_OK;
}

// "Stops all navigations and pending resource fetches" (ICoreWebView2::Stop). The navigation
// in flight ends with CONNECTION_ABORTED and the page's pending fetches fail, as recorded
// (chromium/recording.json, "stop-during-navigation-and-fetch"); the engine reports the end
// from its loop.
HRESULT STDMETHODCALLTYPE WebView::Stop() {
    log("\"call\":\"Stop\",\"during_event\":" + during_event());
    if (in_flight.active) {
        in_flight.active = false;
        settle_scripts(false);
        Ref<WebView> self(this);
        UINT64 id = in_flight.id;
        Runtime::get().post(
            [self, id] { self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED); });
    }
    cancel_fetches();
    return S_OK;
}

// WebMessageReceived with the sending document's address as its Source, and the text as a string
// message: TryGetWebMessageAsString succeeds only for one
// (ICoreWebView2WebMessageReceivedEventArgs).
void step_message(WebView& webview, const std::string& rest, const Done& done) {
    size_t space = rest.find(' ');
    Ref<MessageArgs> args(new MessageArgs(rest.substr(0, space), rest.substr(space + 1)), false);
    webview.message_received.raise(
        static_cast<ICoreWebView2*>(&webview),
        static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
    done();
}

// "new-window <url> [from <frame address>]": NewWindowRequested from the frame at that address
// (by default the document shown). Handled set TRUE and no NewWindow means no window is opened;
// left unset, the engine would open a popup of its own (put_Handled). A handler that took a
// deferral is waited for (at most 20 s); a NewWindow it gave is then navigated to the address,
// unless that is the blank document a new window starts with (put_NewWindow).
void step_new_window(WebView& webview, const std::string& rest, const Done& done) {
    size_t from = rest.find(" from ");
    std::string uri = rest.substr(0, from);
    std::string frame = from == std::string::npos ? webview.source : rest.substr(from + 6);
    Ref<NewWindowArgs> args(new NewWindowArgs(uri, frame), false);
    webview.new_window_requested.raise(
        static_cast<ICoreWebView2*>(&webview),
        static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    auto deadline = GetTickCount64() + 20000;
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [args, done, deadline, self] {
        if (args->deferred && !args->completed && GetTickCount64() < deadline) {
            Runtime::get().after(20, [again = self.lock()] { (*again)(); });
            return;
        }
        bool opened = args->new_window && args->completed == args->deferred;
        log("\"event\":\"new-window\",\"uri\":" + quote(args->uri) + ",\"from\":" +
            quote(args->source_frame) + ",\"handled\":" + (args->handled ? "true" : "false") +
            ",\"deferred\":" + (args->deferred ? "true" : "false") + ",\"completed\":" +
            (args->completed ? "true" : "false") + ",\"opened\":" + (opened ? "true" : "false"));
        if (opened && args->uri != "about:blank" && !args->uri.empty()) {
            auto* popup = static_cast<WebView*>(args->new_window.get());
            bool followed = popup->start_navigation(args->uri);
            log("\"event\":\"new-window-navigation\",\"uri\":" + quote(args->uri) +
                ",\"cancelled\":" + (followed ? "false" : "true"));
        }
        done();
    };
    (*poll)();
}

// "popup-close": the page in the newest open new window calls window.close(); the engine asks
// the host with WindowCloseRequested, whose handler closes the window (the event's arguments
// are null; ICoreWebView2::add_WindowCloseRequested). Waits up to 5 s for the web view to go.
void step_popup_close(WebView&, const std::string&, const Done& done) {
    Ref<Controller> target;
    for (const auto& controller : g_popups) {
        if (!controller->webview->closed)
            target = controller;
    }
    if (!target) {
        log("\"event\":\"popup-close\",\"open\":false");
        done();
        return;
    }
    target->webview->window_close_requested.raise(
        static_cast<ICoreWebView2*>(target->webview.get()), static_cast<IUnknown*>(nullptr));
    auto deadline = GetTickCount64() + 5000;
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [target, done, deadline, self] {
        if (!target->webview->closed && GetTickCount64() < deadline) {
            Runtime::get().after(20, [again = self.lock()] { (*again)(); });
            return;
        }
        log("\"event\":\"popup-close\",\"open\":true,\"closed\":" +
            std::string(target->webview->closed ? "true" : "false") +
            ",\"window_gone\":" + (IsWindow(target->parent) ? "false" : "true"));
        done();
    };
    (*poll)();
}

// DownloadStarting, which may cancel the download; then the operation's StateChanged for each
// state, an interrupted download saying through CanResume whether it can go on
// (ICoreWebView2DownloadStartingEventArgs, ICoreWebView2DownloadOperation), with the answer's
// media type as "mime" (get_MimeType). With "frame": true, it is the answer to a child frame's
// navigation: FrameNavigationStarting for the address first ("raised when a child frame in the
// WebView requests permission to navigate to a different URI", ICoreWebView2::
// add_FrameNavigationStarting), and the frame's navigation ends without a document, reported
// as a main frame's turned into a download is (CONNECTION_ABORTED, chromium/recording.json;
// for a frame a guess), through FrameNavigationCompleted after DownloadStarting. The
// operation names no frame: the reference gives it none.
void step_download(WebView& webview, const std::string& rest, const Done& done) {
    qm::Json json = step_json(rest);
    Ref<Download> download(new Download(field(json, "url"), field(json, "path")), false);
    download->mime = field(json, "mime", download->mime);
    bool frame = field(json, "frame") == "true";
    UINT64 frame_navigation = 0;
    if (frame) {
        frame_navigation = ++webview.navigations;
        Ref<NavigationStartingArgs> starting(
            new NavigationStartingArgs(download->uri, frame_navigation, FALSE), false);
        webview.frame_navigation_starting.raise(
            static_cast<ICoreWebView2*>(&webview),
            static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting.get()));
        log("\"event\":\"frame-navigation\",\"uri\":" + quote(download->uri));
    }
    Ref<DownloadStartingArgs> args(new DownloadStartingArgs(download.get()), false);
    webview.download_starting.raise(
        static_cast<ICoreWebView2*>(&webview),
        static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
    log("\"event\":\"download-starting\",\"url\":" + quote(download->uri) +
        ",\"cancelled\":" + (args->cancel ? "true" : "false"));
    if (frame) {
        Ref<NavigationCompletedArgs> completed(
            new NavigationCompletedArgs(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED,
                                        frame_navigation),
            false);
        webview.frame_navigation_completed.raise(
            static_cast<ICoreWebView2*>(&webview),
            static_cast<ICoreWebView2NavigationCompletedEventArgs*>(completed.get()));
    }
    if (args->cancel) {
        done();
        return;
    }
    qm::Json states = json.value("states", qm::Json::array());
    for (const auto& entry : states) {
        std::string state = entry.is_string() ? entry.get<std::string>() : entry.dump();
        if (state == "completed") {
            download->state = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
            download->can_resume = FALSE;
        } else if (state == "resumable") {
            download->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
            download->can_resume = TRUE;
        } else if (state == "interrupted") {
            download->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
            download->can_resume = FALSE;
        } else {
            download->state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        }
        log("\"event\":\"download-state\",\"state\":" + quote(state));
        download->state_changed.raise(static_cast<ICoreWebView2DownloadOperation*>(download.get()),
                                      static_cast<IUnknown*>(nullptr));
    }
    done();
}

}  // namespace standin
