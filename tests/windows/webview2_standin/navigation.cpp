// The scenario's navigations: a navigation of the program's own or of the page, one with its
// response and redirects, one that fails, one within the document.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "steps.hpp"
#include "web_view.hpp"

namespace standin {
namespace {

// "<url>[,<redirect>...] <content type> [attachment]": a main-frame navigation with its response
// (`navigates`), or the response alone, as for a frame's document or a page's own request.
void play_response(WebView& webview, const std::string& rest, const Done& done, bool navigates) {
    Runtime& runtime = Runtime::get();
    Ref<WebView> view(&webview);
    size_t space = rest.find(' ');
    std::string hops_text = rest.substr(0, space);
    std::string type = space == std::string::npos ? "" : rest.substr(space + 1);
    bool attachment = false;
    if (size_t last = type.rfind(" attachment");
        last != std::string::npos && last + 11 == type.size()) {
        attachment = true;
        type.resize(last);
    }
    std::vector<std::string> hops;
    for (size_t start = 0; start <= hops_text.size();) {
        size_t comma = hops_text.find(',', start);
        if (comma == std::string::npos)
            comma = hops_text.size();
        hops.push_back(hops_text.substr(start, comma - start));
        start = comma + 1;
    }
    UINT64 id = ++webview.navigations;
    if (navigates)
        webview.end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
    for (size_t i = 0; navigates && i < hops.size(); ++i) {
        if (!webview.ask_navigation(hops[i], id, i > 0 ? TRUE : FALSE)) {
            // Cancelled, it ends as every cancelled navigation does (WebView::start_navigation).
            webview.complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            log("\"event\":\"navigation-response\",\"uri\":" + quote(hops[i]) +
                ",\"committed\":false,\"source\":" + quote(webview.source));
            done();
            return;
        }
    }
    std::string final_url = hops.back();
    Ref<Request> request(new Request, false);
    // As the engine asks the server: without the fragment.
    request->uri = final_url.substr(0, final_url.find('#'));
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", type}};
    if (attachment)
        headers.emplace_back("Content-Disposition", "attachment; filename=\"file\"");
    request.get()->AddRef();
    Ref<ResponseReceivedArgs> args(
        new ResponseReceivedArgs(request.get(), new ResponseView(std::move(headers))), false);
    auto respond = [view, args] {
        view->response_received.raise(
            static_cast<ICoreWebView2*>(view.get()),
            static_cast<ICoreWebView2WebResourceResponseReceivedEventArgs*>(args.get()));
    };
    if (!navigates) {
        respond();
        log("\"event\":\"page-response\",\"uri\":" + quote(final_url) +
            ",\"source\":" + quote(webview.source));
        done();
        return;
    }
    webview.in_flight = {id, true};
    // What the engine does with the response by itself: an attachment, or a type it does not
    // show, becomes a download and is not committed; the page stays and the navigation ends
    // with net::ERR_ABORTED (chromium/recording.json, "attachment", "octet-stream", "zip"),
    // which WebView2 reports, beside DownloadStarting, as IsSuccess FALSE with
    // CONNECTION_ABORTED (WebView2Feedback #2163, #5172). No source orders DownloadStarting
    // and NavigationCompleted (in the recording the network stack ends the request before
    // the download begins): DownloadStarting comes first by default, and the setting
    // "download-order completed-first" plays the other order.
    std::string essence = type.substr(0, type.find(';'));
    bool downloads = attachment || lstrcmpiA(essence.c_str(), "application/octet-stream") == 0 ||
                     lstrcmpiA(essence.c_str(), "application/zip") == 0;
    bool completed_first = runtime.setting("download-order") == "completed-first";
    auto committed = std::make_shared<bool>(false);
    auto handle = [view, id, final_url, downloads, completed_first, committed] {
        if (!view->in_flight.active || view->in_flight.id != id)
            return;
        view->in_flight.active = false;
        if (downloads)
            view->settle_scripts(false);
        if (!downloads) {
            *committed = true;
            view->show(final_url);
            view->loading(id, FALSE);
            view->settle_scripts(true);
            view->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
            return;
        }
        if (completed_first)
            view->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
        Ref<Download> download(new Download(final_url, ""), false);
        Ref<DownloadStartingArgs> starting(new DownloadStartingArgs(download.get()), false);
        view->download_starting.raise(
            static_cast<ICoreWebView2*>(view.get()),
            static_cast<ICoreWebView2DownloadStartingEventArgs*>(starting.get()));
        log("\"event\":\"download-starting\",\"url\":" + quote(final_url) +
            ",\"cancelled\":" + (starting->cancel ? "true" : "false"));
        if (!completed_first)
            view->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
    };
    auto finish = [view, final_url, committed, done] {
        log("\"event\":\"navigation-response\",\"uri\":" + quote(final_url) + ",\"committed\":" +
            (*committed ? "true" : "false") + ",\"source\":" + quote(view->source));
        done();
    };
    // "There is no guarantee about the order in which the WebView processes the response and
    // the host app's handler runs. The app's handler will not block the WebView from
    // processing the response." (ICoreWebView2_2::add_WebResourceResponseReceived). The
    // setting "response-order engine-first" plays the engine's handling first; by default
    // the handlers run first, and the engine goes on from its own loop whatever they do.
    if (runtime.setting("response-order") == "engine-first") {
        runtime.post([&runtime, handle, respond, finish] {
            handle();
            respond();
            runtime.post(finish);
        });
    } else {
        respond();
        runtime.post([&runtime, handle, finish] {
            handle();
            runtime.post(finish);
        });
    }
}

}  // namespace

void step_navigate(WebView& webview, const std::string& rest, const Done& done) {
    webview.start_navigation(rest);
    done();
}

void step_navigate_response(WebView& webview, const std::string& rest, const Done& done) {
    play_response(webview, rest, done, true);
}

void step_page_response(WebView& webview, const std::string& rest, const Done& done) {
    play_response(webview, rest, done, false);
}

void step_navigation_failed(WebView& webview, const std::string& rest, const Done& done) {
    // "navigation-failed <web error status> <url>": the navigation to <url> ends without
    // a document, as the engine reports a connection that failed.
    size_t space = rest.find(' ');
    auto status =
        static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(std::atoi(rest.substr(0, space).c_str()));
    webview.source = rest.substr(space + 1);
    webview.raise_source_changed(TRUE);
    // The engine's error page is the document such a navigation commits
    // (ICoreWebView2ContentLoadingEventArgs::get_IsErrorPage).
    UINT64 id = ++webview.navigations;
    webview.loading(id, TRUE);
    Ref<NavigationCompletedArgs> args(new NavigationCompletedArgs(status, id), false);
    webview.navigation_completed.raise(
        static_cast<ICoreWebView2*>(&webview),
        static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
    log("\"event\":\"navigation-failed\",\"uri\":" + quote(webview.source));
    done();
}

void step_same_document(WebView& webview, const std::string& rest, const Done& done) {
    webview.source = rest;
    webview.raise_source_changed(FALSE);
    done();
}

void step_source(WebView& webview, const std::string&, const Done& done) {
    log("\"event\":\"source\",\"uri\":" + quote(webview.source) +
        ",\"error_page\":" + (webview.showing_error_page ? "true" : "false"));
    done();
}

}  // namespace standin
