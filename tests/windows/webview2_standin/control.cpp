// A stand-in for the WebView2 runtime, built as WebView2Loader.dll so that the program loads it
// from its own folder exactly as it loads the real loader. It implements the interfaces the
// program uses, with stubs generated from the SDK header answering E_NOTIMPL for the rest, and
// it plays a scenario: a file of steps named by QM_WV2_SCENARIO, one per line, run one after the
// other once the program has made its first navigation. Every call the program makes and every
// answer it gives is written to the file named by QM_WV2_LOG, one JSON object per line.
//
// This file is the control channel: the scenario's verbs, each mapped to the function that plays
// it in the file of its part (environment, controller, web view, navigation, requests).
//
// Settings (any time in the file):
//   environment-fail <hresult>     the environment creation completes with this error
//   controller-fail <count> [<n> [<hresult>]]
//                                  <count> controller creations fail, after <n> (0) that work,
//                                  with <hresult> (E_FAIL, a failure worth retrying)
//   controller-hang <count>        that many controller creations never complete
//   no-runtime [creation]          no WebView2 runtime on the machine: the loader says so (with
//                                  "creation", only when the environment is made: the runtime
//                                  went between the version look-up and the creation)
//   runtime-version <version>      the installed runtime's version ("139.0.3405.86")
//   answer <yes|no>                the button a message box gets (its default one otherwise)
//   script-delay <ms>              document-script registrations complete this much later
//   script-fail <index> <hresult>  that registration (from 0) completes with an error
//   no-webview22                   the web view lacks ICoreWebView2_22
//   response-fail <count>          the first <count> responses with a body cannot be made
//   response-order engine-first    the engine handles a main-frame response before the handlers
//                                  of WebResourceResponseReceived run (by default, after)
//   download-order completed-first a navigation that becomes a download completes before
//                                  DownloadStarting (by default, after)
//   beforeunload <answer>[,...]    the page asks before it is left; each navigation away from a
//                                  web page takes the next answer, "stay" or "leave"
//   previous-browser <ms> [environment]
//                                  the browser processes of the run before hold the data folder
//                                  for <ms>: the controller's (or the environment's) creation
//                                  fails with ERROR_INVALID_STATE meanwhile
//   preflight-pending              a page's preflighted fetch stays pending: the engine never
//                                  answers its preflight and the call never reaches the program
//                                  (field behaviour, WebView2Feedback #1911)
//   body-dropped-after-preflight   the request after a preflight the program answered reaches it
//                                  without its body (field behaviour, WebView2Feedback #2943)
// Steps:
//   navigate <url>                 NavigationStarting; logs whether it was cancelled
//   navigate-response <url>[,<redirect>...] <content type> [attachment]
//                                  a main-frame navigation with its response: NavigationStarting
//                                  for the address and each redirect (one navigation id), then
//                                  WebResourceResponseReceived (GET, 200) for the last, in either
//                                  order with the engine's own handling: the document changes,
//                                  or (an attachment, a type the engine downloads) DownloadStarting
//                                  and a failed navigation, unless Stop() or a newer navigation
//                                  ended it first; NavigationCompleted follows
//   page-response <url> <content type>
//                                  WebResourceResponseReceived alone, as for a frame's document
//                                  or a page's own request
//   request <json>                 WebResourceRequested for {url, method, headers, body,
//                                  body_repeat, no_body, wait_ms, hold, source, context}; context
//                                  is the request's kind ("document", "script", "stylesheet",
//                                  "image", "fetch" by default); source is where it
//                                  comes from: "document" (the default), "frame" (a frame of
//                                  another origin), "shared-worker" or "service-worker". With
//                                  "page": <origin>, it is that page's fetch(): Origin added,
//                                  a CORS preflight first where one is due, and the outcome
//                                  logged as {"event":"fetch"}; "origin_header": "network"
//                                  leaves Origin out of what the events show; "hold": true
//                                  ends the step at once and keeps the answer from the page
//                                  until release-fetches
//   release-fetches                the fetches held open ("hold": true) reach the page
//   source                         logs the address of the document shown
//   message <source url> <text>    WebMessageReceived with a string message
//   new-window <url> [from <frame address>]
//                                  NewWindowRequested from that frame (by default the document
//                                  shown); waits for a deferral the program took, navigates the
//                                  NewWindow it gave; logs whether it was handled and opened
//   popup-close                    the newest new window's page calls window.close()
//   download <json>                DownloadStarting with {url, path, states, mime, frame}; each
//                                  state is "completed", "interrupted" or "resumable"; with
//                                  "frame": true, the answer to a child frame's navigation
//   process-failed [browser [exited-first] | render | unresponsive <times>]
//                                  ProcessFailed of that kind (browser by default): a browser
//                                  exit closes the web view and BrowserProcessExited follows
//                                  (or comes first); an unresponsive renderer is reported
//                                  <times> times, 2 s apart
//   same-document <url>            the page changes its address without a new document
//   navigation-failed <status> <url>
//                                  the navigation to <url> ends without a document, with that
//                                  COREWEBVIEW2_WEB_ERROR_STATUS, on the engine's error page
//   dpi-change <dpi>               the window moves to a monitor of that DPI
//   wait <ms>
//   wait-script <text> <ms>        until an evaluated script contains <text>, or the time ends
//   window                         logs the program's window: title, sizes, DPI, icon, state
//   wait-file <path> <ms>          until the file exists (the test looks at the screen meanwhile)
//   close                          WM_CLOSE to the program's window (the last one made)
//   press <inside|outside|release> the primary button pressed on the web view, or on the desktop
//                                  beside the window, or let go; window moves the program begins
//                                  are logged as {"event":"window-move"} and not carried out
//   end-session <ended|cancelled> [<ms>]
//                                  log-off: WM_QUERYENDSESSION, the browser process ended at the
//                                  question, and <ms> later WM_ENDSESSION
//   close-first                    WM_CLOSE to the first window whose web view is open
//   wait-webviews <n> <ms>         until <n> web views are open, or the time ends
// "{KEY}" in a step stands for the invoke key that the program's document scripts carry.
// A message box the program shows is logged with its text and answered with its default button
// (or the one the answer setting names).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controller.hpp"
#include "runtime.hpp"
#include "steps.hpp"
#include "web_view.hpp"

namespace standin {

qm::Json step_json(const std::string& text) {
    auto json = qm::parse_json(text);
    return json && json->is_object() ? std::move(*json) : qm::Json::object();
}

std::string field(const qm::Json& object, const char* name, const std::string& fallback) {
    auto found = object.find(name);
    if (found == object.end())
        return fallback;
    return found->is_string() ? found->get<std::string>() : found->dump();
}

namespace {

void step_wait(const std::string& rest, const Done& done) {
    Runtime::get().after(static_cast<UINT>(std::atoi(rest.c_str())), done);
}

// Until the file exists, or the time ends.
void step_wait_file(const std::string& rest, const Done& done) {
    Runtime& runtime = Runtime::get();
    size_t space = rest.rfind(' ');
    std::wstring path = widen(rest.substr(0, space));
    auto deadline =
        GetTickCount64() + static_cast<ULONGLONG>(std::atoi(rest.substr(space + 1).c_str()));
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&runtime, path, deadline, poll, done] {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
            GetTickCount64() >= deadline) {
            done();
            *poll = nullptr;
            return;
        }
        runtime.after(20, *poll);
    };
    (*poll)();
}

// Until an evaluated script contains the text, or the time ends.
void step_wait_script(const std::string& rest, const Done& done) {
    Runtime& runtime = Runtime::get();
    size_t space = rest.rfind(' ');
    std::string text = rest.substr(0, space);
    int ms = std::atoi(rest.substr(space + 1).c_str());
    auto deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&runtime, text, deadline, poll, done] {
        for (const auto& script : runtime.scripts_evaluated) {
            if (script.find(text) != std::string::npos) {
                done();
                *poll = nullptr;
                return;
            }
        }
        if (GetTickCount64() >= deadline) {
            log("\"event\":\"wait-script-timeout\",\"text\":" + quote(text));
            done();
            *poll = nullptr;
            return;
        }
        runtime.after(20, *poll);
    };
    (*poll)();
}

using RuntimeStep = void (*)(const std::string& rest, const Done& done);
using WebViewStep = void (*)(WebView& webview, const std::string& rest, const Done& done);

// The steps that need no web view.
constexpr std::pair<std::string_view, RuntimeStep> kRuntimeSteps[] = {
    {"wait", step_wait},
    {"wait-file", step_wait_file},
    {"wait-script", step_wait_script},
    {"wait-webviews", step_wait_webviews},
    {"window", step_window},
    {"close", step_close},
    {"close-first", step_close_first},
    {"press", step_press},
    {"end-session", step_end_session},
};

// The steps played on the web view made last; with none open, a step only says so.
constexpr std::pair<std::string_view, WebViewStep> kWebViewSteps[] = {
    {"navigate", step_navigate},
    {"navigate-response", step_navigate_response},
    {"page-response", step_page_response},
    {"navigation-failed", step_navigation_failed},
    {"same-document", step_same_document},
    {"source", step_source},
    {"message", step_message},
    {"new-window", step_new_window},
    {"popup-close", step_popup_close},
    {"download", step_download},
    {"request", step_request},
    {"release-fetches", step_release_fetches},
    {"process-failed", step_process_failed},
    {"dpi-change", step_dpi_change},
};

void run_step(const std::string& verb, const std::string& rest) {
    Done done = [] { Runtime::get().step_done(); };
    for (const auto& [name, run] : kRuntimeSteps) {
        if (name == verb)
            return run(rest, done);
    }
    WebView* webview = g_controller ? g_controller->webview.get() : nullptr;
    if (!webview || webview->closed) {
        log("\"event\":\"no-web-view\",\"step\":" + quote(verb));
        done();
        return;
    }
    Ref<WebView> view(webview);
    for (const auto& [name, run] : kWebViewSteps) {
        if (name == verb)
            return run(*webview, rest, done);
    }
    log("\"event\":\"unknown-step\",\"step\":" + quote(verb));
    done();
}

}  // namespace

Runtime& attach_to_program() {
    Runtime& runtime = Runtime::get();
    runtime.run_step = run_step;
    static HHOOK hook = SetWindowsHookExW(WH_CBT, watch_dialogs, nullptr, GetCurrentThreadId());
    static HHOOK moves =
        SetWindowsHookExW(WH_GETMESSAGE, watch_moves, nullptr, GetCurrentThreadId());
    (void)hook;
    (void)moves;
    return runtime;
}

}  // namespace standin
