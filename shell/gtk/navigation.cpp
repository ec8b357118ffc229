#include "shell/gtk/navigation.hpp"

#include <libsoup/soup.h>

#include <cstdio>

#include "base/text.hpp"
#include "shell/gtk/load_error.hpp"
#include "shell/gtk/messages.hpp"
#include "shell/new_window.hpp"

namespace qm::shell::gtk {
namespace {

// The engine's own limit on an address it loads; a longer one is no navigation.
constexpr gsize kLongestAddress = 2 * 1024 * 1024;
// Frame downloads remembered until they start; they start at once.
constexpr size_t kMaxFrameDownloads = 64;

bool has_attachment_disposition(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers)
        return false;
    char* disposition = nullptr;
    bool attachment =
        soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
        disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

bool filter_allows(ViewState& state, const std::string& url) {
    return !state.config.on_navigation ||
           state.config.on_navigation(url) == NavigationDecision::allow;
}

bool is_own_scheme(const ViewState& state, std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view scheme = url.substr(0, colon);
    for (const auto& entry : state.setup.schemes) {
        if (iequals(entry.first, scheme))
            return true;
    }
    return false;
}

// The navigation filter is for the main frame only: a page may embed frames of other hosts.
// The engine asks for a navigation action of every frame alike and does not say which frame it
// is for (webkit_navigation_action_get_frame_name names only the target of a new window), so
// the main frame is judged where the engine does tell it apart: the web view's address while
// its load is pending, which follows the main frame alone, start and redirects alike; its
// response, the one policy decision that knows the main frame; and its failure, for an address
// the engine refuses before it starts. The address lags behind "load started" for a link to
// another site, so the start itself judges nothing until the address moves off the page shown.
// By then the load's request may have gone out: the web-process filter (see on_user_message)
// is what keeps it in; these events are what is left where the window runs without one.
void stop_refused_main_frame(ViewState& state, WebKitWebView* view, const std::string& url) {
    if (state.load.refused || url.empty() || url == state.load.judged_url)
        return;
    state.load.judged_url = url;
    // The filter's verdict depends on the address alone; asking again would only open the
    // address a second time.
    if (url == state.load.refused_url || !filter_allows(state, url)) {
        state.load.refused = true;
        webkit_web_view_stop_loading(view);
    }
}

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// A document the filter refuses has become the top one: the engine makes about:blank, blob: and
// data: documents within the web process, where nothing of the window's can stop them first. It
// gets none of the shell's scripts; and it does not stay, so that no page of another origin
// holds the window: the window goes back to the page before it, or to where it started.
void leave_if_refused(const std::shared_ptr<ViewState>& state, const std::string& url) {
    if (url.empty() || !state->config.on_navigation)
        return;
    // Judged already in this load: not asked again, which would hand it on a second time.
    bool allowed =
        url == state->load.judged_url ? !state->load.refused : filter_allows(*state, url);
    if (allowed)
        return;
    std::fprintf(stderr, "left a document the navigation filter refuses\n");
    // Outside the engine's signal.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto state = live(data)) {
                // A window a page opened has no page of its own to go back to.
                if (state->popup && !webkit_web_view_can_go_back(state->view))
                    gtk_widget_destroy(state->window);
                else if (webkit_web_view_can_go_back(state->view))
                    webkit_web_view_go_back(state->view);
                else
                    webkit_web_view_load_uri(state->view, state->config.url.c_str());
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ViewState>(state),
        [](gpointer data) { delete static_cast<std::weak_ptr<ViewState>*>(data); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed)
        return;
    std::string url = view_uri(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            state->load.pending = true;
            state->load.refused = false;
            state->load.judged_url.clear();
            if (url != state->load.committed_url)
                stop_refused_main_frame(*state, view, url);
            break;
        case WEBKIT_LOAD_REDIRECTED:
            stop_refused_main_frame(*state, view, url);
            break;
        case WEBKIT_LOAD_COMMITTED:
            state->load.committed_url = url;
            state->load.pending = false;
            follow_channel_document(state);
            // The engine commits each new document (the offline screen's too), never a
            // same-document navigation.
            if (state->callbacks.on_document_created)
                state->callbacks.on_document_created();
            leave_if_refused(state, url);
            break;
        case WEBKIT_LOAD_FINISHED:
            state->load.pending = false;
            break;
    }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed || !state->load.pending)
        return;
    // A failed load puts the address back to the page shown; that one needs no judging.
    if (std::string url = view_uri(view); url != state->load.committed_url)
        stop_refused_main_frame(*state, view, url);
}

// A refused main-frame load ends in a failure: the window keeps its page instead of showing
// the engine's error page. A load that failed on the way to its server shows the program's own
// page in its place, as that address's content, so that reloading it is trying again.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto state = held(data);
    if (!state || state->destroyed)
        return FALSE;
    std::string url = failing_uri ? failing_uri : "";
    // A request the web process stopped fails on the address it was turned to; the page shown
    // stays, whether or not its message has been read yet.
    if (url == kRefusedRequestAddress)
        return TRUE;
    stop_refused_main_frame(*state, view, url);
    if (state->load.refused)
        return TRUE;
    // An address longer than the engine loads fails in the engine, whatever the network: no
    // server was asked, so there is nothing to ask again. The window keeps its page, as for a
    // refused address; a page that sends the window there gets nowhere.
    if (url.size() > kLongestAddress) {
        std::fprintf(stderr, "an address of %zu bytes is longer than the engine loads\n",
                     url.size());
        return TRUE;
    }
    if (!state->config.on_load_failed)
        return FALSE;
    bool tls_failed = !url.empty() && url == state->load.tls_failed_url;
    state->load.tls_failed_url.clear();
    auto network = g_network_monitor_get_network_available(g_network_monitor_get_default())
                       ? NetworkState::available
                       : NetworkState::unavailable;
    auto cause = load_failure_cause(error, network, tls_failed ? TlsFailure::yes : TlsFailure::no);
    if (!cause)
        return FALSE;
    auto page = state->config.on_load_failed(LoadFailure{url, *cause});
    if (!page)
        return FALSE;
    webkit_web_view_load_alternate_html(view, page->c_str(), url.c_str(), url.c_str());
    return TRUE;
}

// Remembered for the load failure that follows; no exception is ever made for the certificate.
gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate*,
                                        GTlsCertificateFlags, gpointer data) {
    auto state = held(data);
    if (state && !state->destroyed)
        state->load.tls_failed_url = failing_uri ? failing_uri : "";
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto state = held(data);
    if (!state)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
            const char* uri = webkit_uri_response_get_uri(response);
            stop_refused_main_frame(*state, view, uri ? uri : "");
            if (state->load.refused) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // A PDF in place of the application would leave the user in the engine's viewer, in a
        // window without navigation controls (engines that show PDFs do): it is downloaded and
        // handed to the system's reader, as the WebView2 backend does.
        const char* mime = webkit_uri_response_get_mime_type(response);
        bool pdf_in_place =
            webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
            mime && g_ascii_strcasecmp(mime, "application/pdf") == 0;
        if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
            has_attachment_disposition(response) || pdf_in_place) {
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                // A frame's download: saved, never opened by itself (see downloads.cpp).
                const char* uri = webkit_uri_response_get_uri(response);
                WebKitURIRequest* request =
                    webkit_response_policy_decision_get_request(response_decision);
                const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
                if (state->frame_downloads.size() >= kMaxFrameDownloads)
                    state->frame_downloads.erase(state->frame_downloads.begin());
                state->frame_downloads.push_back(asked ? asked : uri ? uri : "");
            }
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link or form with a new-window target: what may open goes on to the engine's
        // "create" (new_windows.cpp), which judges it again, without a second hand-off; the
        // window the link was in keeps its page.
        NavigationDecision filter = is_blank_address(url) || filter_allows(*state, url)
                                        ? NavigationDecision::allow
                                        : NavigationDecision::cancel;
        if (new_window_action(url, filter) == NewWindowAction::open_window) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // What a person starts (a clicked link, a submitted form) is judged before its request
    // leaves, so a one-time link to another host is opened once, by the browser. Inside a frame
    // of another host the same click goes to the browser too, which is where such a page's own
    // links belong in a window without navigation controls.
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    bool started_by_user = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                           kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                           kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
                           webkit_navigation_action_is_user_gesture(action);
    // The address may have been judged already through the load's own events, which can come
    // first for a redirect.
    if (started_by_user && state->load.refused && url == state->load.judged_url) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (started_by_user && !filter_allows(*state, url)) {
        // A redirect of a clicked link comes here too, within a load already started: that
        // load's later events must not hand the same address on a second time.
        state->load.refused_url = url;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Frames of any host are left to load, except the shell's own pages inside a page of
    // another origin: those stay the shell's, as they are for the main frame.
    if (is_own_scheme(*state, url) && !state->load.committed_url.empty() &&
        !is_own_scheme(*state, state->load.committed_url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

// A web-process extension stopped a main-frame request before it left (a script's navigation, a
// form, a server redirect) and names its address: judged here like any main-frame address, so
// that the filter hands it to the browser once. The web process runs the page's code, so the
// message is taken for no more than a navigation the page asks for.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kRefusedMainFrameRequest) != 0)
        return FALSE;
    auto state = held(data);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!state || state->destroyed || !state->config.web_process_extensions || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        return TRUE;
    gsize length = 0;
    const char* url = g_variant_get_string(parameters, &length);
    if (length <= kLongestAddress)
        stop_refused_main_frame(*state, view, std::string(url, length));
    return TRUE;
}

}  // namespace

void connect_navigation(const std::shared_ptr<ViewState>& state) {
    WebKitWebView* view = state->view;
    connect_weak(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), state);
    connect_weak(view, "load-failed", G_CALLBACK(on_load_failed), state);
    connect_weak(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors),
                 state);
    connect_weak(view, "notify::uri", G_CALLBACK(on_uri_changed), state);
    connect_weak(view, "user-message-received", G_CALLBACK(on_user_message), state);
}

}  // namespace qm::shell::gtk
