#include "shell/webview2/web_view.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/webview2/downloads.hpp"
#include "shell/webview2/handler.hpp"
#include "shell/webview2/messages.hpp"
#include "shell/webview2/navigation.hpp"
#include "shell/webview2/recovery.hpp"
#include "shell/webview2/schemes.hpp"
#include "shell/webview2/window.hpp"

namespace qm::shell::wv2 {
namespace {

// WebView2 runs document-creation scripts in every frame; the shell's scripts belong to the top
// frame only, as the interface promises.
std::string top_frame_only(const std::string& script) {
    return "if (window === window.top) {\n" + script + "\n}\n";
}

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

void on_resource_requested(const StatePtr& state,
                           ICoreWebView2WebResourceRequestedEventArgs* args) {
    on_web_resource_requested(state, args);
}

// A frame of another origin may not speak in the window's name: the engine shows its alert,
// confirm and prompt as the window's own modal dialogs, holding up the application until
// answered, and its print() opens the window's print dialog. In such a frame they answer at once
// as a dismissed dialog would, before any script of the frame runs (the engine runs document
// scripts in every frame, ahead of the document's own); frames of the window's own origins keep
// them, as on the Linux backend.
std::string quiet_foreign_dialogs_script(const std::vector<std::string>& own_origins) {
    return "(function (own) {\n"
           "  if (window === window.top || own.indexOf(self.origin) !== -1) return;\n"
           "  const answers = { alert: undefined, confirm: false, prompt: null, print: undefined "
           "};\n"
           "  for (const name of Object.keys(answers)) {\n"
           "    const answer = answers[name];\n"
           "    Object.defineProperty(window, name, { value: function () { return answer; },\n"
           "      writable: false, configurable: false, enumerable: true });\n"
           "  }\n"
           "})(" +
           Json(own_origins).dump() + ");\n";
}

// Release builds keep DevTools closed: with them the page's injected scripts, invoke key
// included, are one keypress away. The status bubble goes as on the Linux backend. The
// default context menu stays (copy, paste and spelling in the application's forms; its
// "Inspect" entry goes with DevTools). Nothing typed is kept for the next user: a clinic's
// computers are shared under one Windows account, and general autofill (on by default) would
// offer one client's name, address and notes to the next, as saved passwords would sign in as
// another member of staff.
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
    auto settings4 = query<ICoreWebView2Settings4>(settings, IID_ICoreWebView2Settings4);
    if (!settings4)
        return fail("the web view's settings lack ICoreWebView2Settings4");
    for (HRESULT set : {settings4->put_IsGeneralAutofillEnabled(FALSE),
                        settings4->put_IsPasswordAutosaveEnabled(FALSE)}) {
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
    for (auto& script : scripts)
        script = top_frame_only(script);
    scripts.push_back(quiet_foreign_dialogs_script(state.setup.document_origins));
    for (const auto& script : scripts) {
        auto source = utf8_to_utf16(script);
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

// An engine event whose arguments are null (window.close(), a new title): `on_event` runs only
// while the window lives.
template <class HandlerInterface>
ComPtr<HandlerInterface> bind_bare(const IID& iid, const StatePtr& state,
                                   void (*on_event)(const StatePtr&)) {
    std::weak_ptr<ViewState> weak = state;
    return make_handler<HandlerInterface>(iid,
                                          [weak, on_event](ICoreWebView2*, IUnknown*) -> HRESULT {
                                              if (auto alive = weak.lock(); alive && alive->alive())
                                                  on_event(alive);
                                              return S_OK;
                                          });
}

// window.close() of a window a page opened.
void on_window_close_requested(const StatePtr& state) {
    close_window_for_the_user(state);
}

// A window a page opened is named by its document.
void on_title_changed(const StatePtr& state) {
    LPWSTR title = nullptr;
    if (FAILED(state->webview->get_DocumentTitle(&title)))
        return;
    std::string text = take(title);
    auto wide_title = utf8_to_utf16(text.empty() ? state->config.title : text);
    if (wide_title && state->window)
        SetWindowTextW(state->window, wide(*wide_title));
}

// The top document's navigation and the new windows it asks for: the same handlers for the
// main window's web view and for a window the page opened.
void add_top_navigation_handlers(const std::shared_ptr<ViewState>& state) {
    ICoreWebView2* webview = state->webview.Get();
    EventRegistrationToken token{};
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
}

}  // namespace

bool set_up_popup_web_view(const std::shared_ptr<ViewState>& state) {
    ICoreWebView2* webview = state->webview.Get();
    EventRegistrationToken token{};
    if (!apply_settings(*state))
        return false;
    add_top_navigation_handlers(state);
    webview->add_WindowCloseRequested(
        bind_bare<ICoreWebView2WindowCloseRequestedEventHandler>(
            IID_ICoreWebView2WindowCloseRequestedEventHandler, state, on_window_close_requested)
            .Get(),
        &token);
    webview->add_DocumentTitleChanged(
        bind_bare<ICoreWebView2DocumentTitleChangedEventHandler>(
            IID_ICoreWebView2DocumentTitleChangedEventHandler, state, on_title_changed)
            .Get(),
        &token);
    return true;
}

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
    add_top_navigation_handlers(state);
    webview->add_FrameNavigationStarting(
        bind<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2>(
            IID_ICoreWebView2NavigationStartingEventHandler, state, on_frame_navigation_starting)
            .Get(),
        &token);
    webview->add_FrameNavigationCompleted(
        bind<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2>(
            IID_ICoreWebView2NavigationCompletedEventHandler, state, on_frame_navigation_completed)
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
