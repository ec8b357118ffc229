/*
 * Holds the values that handlers read from the web view's settings and from its events. An event's
 * raiser builds an arguments object with the facts of that event, raises the event with it, and
 * can then read from its public fields what the handlers answered, such as a cancel flag or a new
 * window. Navigations, new windows and messages carry plain values, while a download is an object
 * of its own that its starting arguments and the program share by reference. A new-window request
 * can outlive the raise, since a deferral keeps it alive and counts it in Runtime until it is
 * answered.
 */
#pragma once
// The web view's settings and the arguments of its events, as the handlers the program
// registers receive them.
#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "com.hpp"

namespace standin {

// Each setting is held by name in one map, and a property reads its default until the program puts
// a value, so the getters and setters differ only in the name given to the macro below.
class Settings : public Object<Stub_ICoreWebView2Settings9> {
public:
    Settings()
        : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                  &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                  &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                  &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                  &IID_ICoreWebView2Settings9}) {}

    // What a setting reads before the program sets it: TRUE, as the reference gives every one of
    // these, but for the two whose pages say "The default value is FALSE"
    // (ICoreWebView2Settings4::get_IsPasswordAutosaveEnabled,
    // ICoreWebView2Settings9::get_IsNonClientRegionSupportEnabled).
    static BOOL default_value(const char* name) {
        // The comparison goes through string_view because comparing two const char pointers would
        // compare addresses, not text.
        return std::string_view(name) == "IsPasswordAutosaveEnabled" ||
                       std::string_view(name) == "IsNonClientRegionSupportEnabled"
                   ? FALSE
                   : TRUE;
    }

// The name is pasted into the method names and also turned into text, which serves as map key,
// argument of default_value and logged name, so the three cannot drift apart. The getter asks
// count first because operator[] alone would insert a zero and turn an unset TRUE default into
// FALSE. IsZoomControlEnabled, for example, reads TRUE until put_IsZoomControlEnabled(FALSE)
// stores and logs false. The value is kept as given: a put of 2 logs true and reads back as 2.
#define STANDIN_SETTING(Name)                                                  \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {                 \
        *out = m_values.count(#Name) ? m_values[#Name] : default_value(#Name); \
        return S_OK;                                                           \
    }                                                                          \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                \
        m_values[#Name] = value;                                               \
        log("\"call\":\"setting\",\"name\":\"" #Name "\",\"value\":" +         \
            std::string(value ? "true" : "false"));                            \
        return S_OK;                                                           \
    }
    // Each name must match a get_ and put_ pair of the settings interfaces exactly, since override
    // makes any other name a compile error.
    STANDIN_SETTING(IsScriptEnabled)
    STANDIN_SETTING(IsWebMessageEnabled)
    STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
    STANDIN_SETTING(IsStatusBarEnabled)
    STANDIN_SETTING(AreDevToolsEnabled)
    STANDIN_SETTING(AreDefaultContextMenusEnabled)
    STANDIN_SETTING(AreHostObjectsAllowed)
    STANDIN_SETTING(IsZoomControlEnabled)
    STANDIN_SETTING(IsBuiltInErrorPageEnabled)
    STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
    STANDIN_SETTING(IsPasswordAutosaveEnabled)
    STANDIN_SETTING(IsGeneralAutofillEnabled)
    STANDIN_SETTING(IsPinchZoomEnabled)
    STANDIN_SETTING(IsSwipeNavigationEnabled)
    STANDIN_SETTING(IsReputationCheckingRequired)
    STANDIN_SETTING(IsNonClientRegionSupportEnabled)
#undef STANDIN_SETTING

private:
    // Holds only what the program has put; a missing key means the default still applies.
    std::map<std::string, BOOL> m_values;
};

class NavigationStartingArgs : public Object<Stub_ICoreWebView2NavigationStartingEventArgs> {
public:
    // The parameters hide the members of the same name, so std::move(uri) takes the parameter, and
    // the body, if one is added, would see a moved-from string under that name.
    NavigationStartingArgs(std::string uri, UINT64 id, BOOL redirected)
        : Object({&IID_ICoreWebView2NavigationStartingEventArgs}),
          uri(std::move(uri)),
          id(id),
          redirected(redirected) {}
    std::string uri;
    UINT64 id;
    BOOL redirected;
    // Stays FALSE unless a handler calls put_Cancel; with several handlers, the last call decides.
    BOOL cancel = FALSE;
    // By WebView2's convention the string handed out belongs to the caller, who frees it with
    // CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    // Reported as TRUE for every navigation, whoever began it, so a handler's branch for
    // navigations without a user gesture is not reached through this.
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
        *out = redirected;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    // The id ties the events of one navigation together: a handler matches this one with the id
    // its ContentLoading and NavigationCompleted arguments report.
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
};

class NavigationCompletedArgs : public Object<Stub_ICoreWebView2NavigationCompletedEventArgs> {
public:
    // A caller that leaves out the id reports navigation 1; one that numbers its navigations has
    // to pass its own, as step_navigation_failed does.
    explicit NavigationCompletedArgs(COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id = 1)
        : Object({&IID_ICoreWebView2NavigationCompletedEventArgs}), status(status), id(id) {}
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    UINT64 id;
    // Success is not stored but derived: UNKNOWN is the status that stands for no error. A
    // committed page completes with UNKNOWN and reads TRUE, while a download completes with
    // CONNECTION_ABORTED and reads FALSE. A caller reporting a failure must therefore pass some
    // other status than UNKNOWN.
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
        *out = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
};

// The frame a request names (ICoreWebView2FrameInfo): its document's address.
class FrameInfo : public Object<Stub_ICoreWebView2FrameInfo> {
public:
    explicit FrameInfo(std::string source)
        : Object({&IID_ICoreWebView2FrameInfo}), source(std::move(source)) {}
    std::string source;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
};

// window.open(), a link's new-window target. The handler may hold the request with a deferral
// (GetDeferral) and answer it with a web view of its own (put_NewWindow: "the top-level window
// of this WebView is returned as the opened WindowProxy to the opener script"); the frame that
// asked is named by OriginalSourceFrameInfo (ICoreWebView2NewWindowRequestedEventArgs3).
class NewWindowArgs : public Object<Stub_ICoreWebView2NewWindowRequestedEventArgs3> {
public:
    NewWindowArgs(std::string uri, std::string source_frame)
        : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs,
                  &IID_ICoreWebView2NewWindowRequestedEventArgs2,
                  &IID_ICoreWebView2NewWindowRequestedEventArgs3}),
          uri(std::move(uri)),
          source_frame(std::move(source_frame)) {}
    std::string uri;
    std::string source_frame;
    BOOL handled = FALSE;
    // Stays true after the deferral completes, so a request still being held is one with deferred
    // true and completed false.
    bool deferred = false;
    bool completed = false;
    Ref<ICoreWebView2> new_window;
    // Each call adds one to the count of pending new windows, and the completion callback takes
    // one away, so the count stays above zero while a handler still owes an answer.
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        if (!out)
            return E_POINTER;
        deferred = true;
        ++Runtime::get().new_windows_pending;
        // The callback keeps its own reference to these arguments, because the program may
        // complete the deferral long after the raise has returned and its raiser has let go of
        // them.
        Ref<NewWindowArgs> self(this);
        *out = new Deferral([self] {
            // Set before anything else in the callback, so that a put_NewWindow from here on is
            // refused.
            self->completed = true;
            --Runtime::get().new_windows_pending;
            // The logged new_window is true only if a web view was put before completion; a
            // request completed without one logs false.
            log("\"event\":\"new-window-answered\",\"uri\":" + quote(self->uri) +
                ",\"new_window\":" + (self->new_window ? "true" : "false"));
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
        // The answer is given before the deferral completes ("use GetDeferral ... and then
        // Complete" once NewWindow is set, put_NewWindow); what a late one returns is a guess.
        log("\"call\":\"put_NewWindow\",\"after_complete\":" +
            std::string(completed ? "true" : "false"));
        // Only a deferral's callback sets completed, so a handler that answers during the event
        // without a deferral always passes this check. A refused call leaves new_window as it was,
        // though it has already been logged.
        if (completed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        new_window = Ref<ICoreWebView2>(value);
        return S_OK;
    }
    // Gives null with S_OK while no window has been put. Otherwise the caller receives a reference
    // of its own, as COM requires of an out pointer, and must release it.
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
        *out = new_window.get();
        if (*out)
            (*out)->AddRef();
        return S_OK;
    }
    // Every call makes a new FrameInfo whose first reference goes to the caller, so two calls give
    // different objects with the same source.
    HRESULT STDMETHODCALLTYPE get_OriginalSourceFrameInfo(ICoreWebView2FrameInfo** out) override {
        if (!out)
            return E_POINTER;
        *out = new FrameInfo(source_frame);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
        *out = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }
};

// Models a message posted as a string: both getters are views of the same text.
class MessageArgs : public Object<Stub_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string text)
        : Object({&IID_ICoreWebView2WebMessageReceivedEventArgs}),
          source(std::move(source)),
          text(std::move(text)) {}
    std::string source, text;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
    // The JSON form is the text as a JSON string: hi becomes "hi", quotation marks included. Text
    // that is itself JSON is quoted as well, so the program parses it to a string, not to an
    // object.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        *out = co_string(quote(text));
        return S_OK;
    }
    // Succeeds for every message, since the text is a string to begin with.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        *out = co_string(text);
        return S_OK;
    }
};

class ProcessFailedArgs : public Object<Stub_ICoreWebView2ProcessFailedEventArgs> {
public:
    // Without an argument this is the exit of the whole browser process; the failure of another
    // process needs its kind passed.
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind =
                                   COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
        : Object({&IID_ICoreWebView2ProcessFailedEventArgs}), kind(kind) {}
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        *out = kind;
        return S_OK;
    }
};

// Every exit is reported as a failure, not as the normal end that follows closing the last web
// view.
class BrowserExitedArgs : public Object<Stub_ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    BrowserExitedArgs() : Object({&IID_ICoreWebView2BrowserProcessExitedEventArgs}) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
        *out = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
        return S_OK;
    }
    // The same fixed id for every exit, so it cannot tell two exits apart.
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
        *out = 4242;
        return S_OK;
    }
};

class SourceChangedArgs : public Object<Stub_ICoreWebView2SourceChangedEventArgs> {
public:
    explicit SourceChangedArgs(BOOL new_document)
        : Object({&IID_ICoreWebView2SourceChangedEventArgs}), new_document(new_document) {}
    // FALSE for a move within the document, as step_same_document raises it, and TRUE when another
    // document takes its place, as step_navigation_failed does for an error page.
    BOOL new_document;
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override {
        *out = new_document;
        return S_OK;
    }
};

// The state of one download, kept in public fields for whoever plays it. A handler of
// state_changed learns the new state only by asking get_State, so state, and can_resume where it
// matters, must be set before the event is raised.
class Download : public Object<Stub_ICoreWebView2DownloadOperation> {
public:
    Download(std::string uri, std::string path)
        : Object({&IID_ICoreWebView2DownloadOperation}),
          uri(std::move(uri)),
          path(std::move(path)) {}
    // The path may start empty, as play_response creates it, and is then filled in through
    // DownloadStartingArgs::put_ResultFilePath.
    std::string uri, path;
    // The media type of the answer (ICoreWebView2DownloadOperation::get_MimeType).
    std::string mime = "application/octet-stream";
    COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    BOOL can_resume = FALSE;
    Event<ICoreWebView2StateChangedEventHandler> state_changed;

    HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                               EventRegistrationToken* token) override {
        return state_changed.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) override {
        return state_changed.remove(token);
    }
    // The handler is accepted but not kept, so it gets no progress calls. The token is written
    // without a check and must not be null.
    HRESULT STDMETHODCALLTYPE add_BytesReceivedChanged(
        ICoreWebView2BytesReceivedChangedEventHandler*, EventRegistrationToken* token) override {
        token->value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
        *out = co_string(path);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) override {
        *out = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* out) override {
        *out = can_resume;
        return S_OK;
    }
    // Derived from state, so the two cannot disagree: an interrupted download gives
    // NETWORK_FAILED, and one in progress or completed gives NONE.
    HRESULT STDMETHODCALLTYPE
    get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) override {
        *out = state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                   ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED
                   : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override {
        *out = co_string(mime);
        return S_OK;
    }
};

class DownloadStartingArgs : public Object<Stub_ICoreWebView2DownloadStartingEventArgs> {
public:
    explicit DownloadStartingArgs(Download* download)
        : Object({&IID_ICoreWebView2DownloadStartingEventArgs}), download(download) {}
    // A counted reference, so the download lives at least as long as these arguments, and longer
    // if the program keeps the operation.
    Ref<Download> download;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
        return hand_out<ICoreWebView2DownloadOperation>(download.get(), out);
    }
    // Only records the answer. The download's state is untouched; play_response reads the flag
    // once the handlers have run and logs it as cancelled.
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
        *out = co_string(download->path);
        return S_OK;
    }
    // Writes to the shared download, not to a copy here, so a path chosen in the handler is also
    // what the operation's own get_ResultFilePath returns afterwards.
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
        download->path = narrow(value);
        return S_OK;
    }
    // Accepted without being stored, so it has no effect on the download or on what the other
    // getters return.
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return S_OK; }
};

class ContentLoadingArgs : public Object<Stub_ICoreWebView2ContentLoadingEventArgs> {
public:
    ContentLoadingArgs(UINT64 id, BOOL error_page)
        : Object({&IID_ICoreWebView2ContentLoadingEventArgs}), id(id), error_page(error_page) {}
    UINT64 id;
    // TRUE when the document being loaded is the engine's error page, which a failed navigation
    // shows under the address that failed.
    BOOL error_page;
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override {
        *out = error_page;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
};

}  // namespace standin
