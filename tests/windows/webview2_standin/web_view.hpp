/*
 * Implements the WebView2 interface chain over in-memory fields, so a program can be driven by
 * tests with no browser engine behind it. Handlers the program registers land in one Event per
 * kind of event, and the getters answer straight from fields such as source, title and history.
 * Navigation state is spread over in_flight, history, fetches and scripts_for_next_document, so a
 * change to how a navigation starts or ends has to keep these in step. Posted messages and Reload
 * touch no page: they are written to the log, where a test can look for them.
 */
#pragma once
// The web view: navigations and their events, document scripts, script evaluation, messages,
// and the page's fetches that are still open.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com.hpp"
#include "event_args.hpp"
#include "requests.hpp"

namespace standin {

// ICoreWebView2_22 inherits from every earlier version of the interface, so this one object can
// answer for the whole chain. The state is public and has no lock here: code that sets a field
// directly changes what the next getter call reports.
class WebView : public Object<Stub_ICoreWebView2_22> {
public:
    // Each version in the chain has its own IID, and a program may ask for an older one than it
    // was built against, so all 22 are listed. A newer interface would need its IID added here and
    // a base class that declares its methods.
    WebView()
        : Object({&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,
                  &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,
                  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,
                  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
                  &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15,
                  &IID_ICoreWebView2_16, &IID_ICoreWebView2_17, &IID_ICoreWebView2_18,
                  &IID_ICoreWebView2_19, &IID_ICoreWebView2_20, &IID_ICoreWebView2_21,
                  &IID_ICoreWebView2_22}),
          settings(new Settings, false) {}

    // Made with the view, so settings can be read and changed before the first navigation.
    Ref<Settings> settings;
    // A view that has not navigated reports about:blank, as WebView2 does. Kept as a narrow string
    // and widened when get_Source is called.
    std::string source = "about:blank";
    bool closed = false;
    // Made for a window a page opened (NewWindowRequested's NewWindow).
    bool popup = false;
    // Empty until something sets it; get_DocumentTitle then returns an empty string and still
    // succeeds.
    std::string title;
    Event<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested;
    Event<ICoreWebView2DocumentTitleChangedEventHandler> title_changed;
    Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    // Has the same handler type as navigation_starting, since WebView2 uses one interface for
    // both. The compiler will not notice if the two lists are swapped, so main-frame and frame
    // navigations must be kept apart by hand.
    Event<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
    // Shares its handler type with navigation_completed in the same way.
    Event<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed;
    Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    Event<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    Event<ICoreWebView2DownloadStartingEventHandler> download_starting;
    Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
    Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Event<ICoreWebView2WebResourceResponseReceivedEventHandler> response_received;
    Event<ICoreWebView2ContentLoadingEventHandler> content_loading;
    Event<ICoreWebView2SourceChangedEventHandler> source_changed;
    // Read together with filter_kinds and filter_contexts: the same index in all three describes
    // one filter, so an entry must be added to or taken from all of them at once.
    std::vector<std::string> filters;
    // The source kinds of each filter; 0 for the older call's.
    std::vector<unsigned> filter_kinds;
    // The resource context of each filter.
    std::vector<COREWEBVIEW2_WEB_RESOURCE_CONTEXT> filter_contexts;
    UINT64 navigations = 0;
    // Whether the program has asked for a navigation yet (Navigate, NavigateToString).
    bool navigated = false;
    // The engine's error page shows in place of the page whose render process exited, until the
    // page is loaded again.
    bool showing_error_page = false;
    // The main-frame navigation whose response the engine has not handled yet: Stop() or a
    // newer navigation ends it first.
    struct InFlight {
        // Starts at 0 with active false, so a fresh view has nothing in flight. Test active rather
        // than the id to learn whether a navigation is pending.
        UINT64 id = 0;
        bool active = false;
    } in_flight;
    // Shared ownership lets a fetch outlive its place in this list: code still holding one can go
    // on using it after the list is emptied.
    std::vector<std::shared_ptr<PendingFetch>> fetches;
    // Scripts the program asked to run while a navigation was in flight (their index among
    // ExecuteScript calls and their FNV hash): they run in the document it commits.
    std::vector<std::pair<int, std::string>> scripts_for_next_document;
    // Scripts are told apart by their index among the calls, so one that waits for the next
    // document keeps the number of the call that asked for it, even if later calls come in
    // between.
    int scripts_executed = 0;
    void log_script_ran(int index, const std::string& hash, const std::string& document);
    void settle_scripts(bool committed);
    // The documents shown, the current one last, for GoBack.
    std::vector<std::string> history;
    int scripts_added = 0;

    bool accepts(REFIID riid) const override;

    // Hands out the view's own object, not a copy, so a change made through the returned interface
    // shows in the settings field here.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        return hand_out<ICoreWebView2Settings>(settings.get(), out);
    }
    // The result is a new wide string, not a view of source, so it stays as it was if the view
    // navigates later. By WebView2's convention the caller frees it with CoTaskMemFree. The out
    // pointer is written without a null check.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    bool start_navigation(const std::string& target);
    bool kept_by_page();
    void show(const std::string& document);
    void end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS status);
    void complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status);
    void loading(UINT64 id, BOOL error_page);
    void cancel_fetches();
    void raise_source_changed(BOOL new_document);
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                                EventRegistrationToken* t) override {
        // The token written to t is what remove_SourceChanged needs later, so a caller that means
        // to unregister must keep it. The other add and remove pairs work the same way, each on
        // its own Event.
        return source_changed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken t) override {
        return source_changed.remove(t);
    }
    bool ask_navigation(const std::string& target, UINT64 id, BOOL redirected);

    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
    HRESULT STDMETHODCALLTYPE GoBack() override;
    // The current document is itself the last entry, so going back needs at least two. With one
    // page shown the size is 1 and the answer is FALSE; after a second it is 2 and the answer is
    // TRUE. An empty history also gives FALSE.
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override {
        *out = history.size() > 1 ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                                 EventRegistrationToken* t) override {
        return content_loading.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) override {
        return content_loading.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* t) override {
        return navigation_completed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
        return navigation_completed.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return navigation_starting.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
        return navigation_starting.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) override {
        // Goes to the frame list, not navigation_starting, although the handler type would fit
        // either.
        return frame_navigation_starting.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
        return frame_navigation_starting.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* t) override {
        return frame_navigation_completed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken t) override {
        return frame_navigation_completed.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
        return resource_requested.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override {
        return resource_requested.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return message_received.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
        return message_received.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return new_window_requested.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
        return new_window_requested.remove(t);
    }
    HRESULT STDMETHODCALLTYPE
    add_WebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventHandler* h,
                                    EventRegistrationToken* t) override {
        return response_received.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE
    remove_WebResourceResponseReceived(EventRegistrationToken t) override {
        return response_received.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
        return download_starting.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken t) override {
        return download_starting.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
        ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken* t) override {
        // Logged before the handler is added, with popup as it stands at this moment, so popup
        // must be set before the program registers. An ordinary view logs "popup":false. The
        // std::string wrapper is needed because two character pointers cannot be joined with +.
        log("\"call\":\"add_WindowCloseRequested\",\"popup\":" +
            std::string(popup ? "true" : "false"));
        return window_close_requested.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken t) override {
        return window_close_requested.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(
        ICoreWebView2DocumentTitleChangedEventHandler* h, EventRegistrationToken* t) override {
        return title_changed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken t) override {
        return title_changed.remove(t);
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
        *out = co_string(title);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* t) override {
        // Records that the program listens for process failures, which a test could not otherwise
        // see until one was raised.
        log("\"call\":\"add_ProcessFailed\"");
        return process_failed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override {
        return process_failed.remove(t);
    }

    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
    // Takes the source kinds as well as the context; a filter added through the older call above
    // has 0 in filter_kinds instead.
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        // The text is logged as a quoted string and is not parsed, so malformed JSON gets S_OK
        // too. No message event is raised.
        log("\"call\":\"PostWebMessageAsJson\",\"json\":" + quote(narrow(json)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        // Logged under "text" where the JSON call uses "json", so the log tells which of the two
        // the program chose.
        log("\"call\":\"PostWebMessageAsString\",\"text\":" + quote(narrow(text)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override;
    // Starts no navigation and raises no event: source, history and in_flight stay as they are,
    // and a handler waiting for NavigationCompleted hears nothing from this call.
    HRESULT STDMETHODCALLTYPE Reload() override {
        // Must come before the flag is cleared, or the log would always say false. After a render
        // process exit that set the flag, the first Reload logs "error_page":true and a second one
        // logs false.
        log("\"call\":\"Reload\",\"uri\":" + quote(source) +
            ",\"error_page\":" + (showing_error_page ? "true" : "false"));
        showing_error_page = false;
        return S_OK;
    }
};

}  // namespace standin
