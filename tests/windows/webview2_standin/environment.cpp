#include "environment.hpp"

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "controller.hpp"
#include "requests.hpp"
#include "steps.hpp"

namespace standin {

std::vector<Environment*> g_environments;

namespace {

// The data folder the program gave the last environment.
std::wstring g_user_data_folder;

// The setting previous-browser <ms> [environment]: the browser processes of the run before
// (ended by an update's restart, a rollback, a crash) are still ending and hold the data
// folder for <ms> after the first creation. Meanwhile the engine refuses a new browser on it
// with HRESULT_FROM_WIN32(ERROR_INVALID_STATE), from the controller's creation (or, with
// "environment", the environment's): the field threads show this code after a forced end and a
// quick restart, with the previous instance's browser processes still alive (WebView2Feedback
// #2495, #4163). How they hold it: their browser keeps EBWebView\lockfile of the folder open
// for writing, shared for reading only and deleted as it closes (Chromium's process singleton
// on Windows, in the profile folder WebView2 keeps under the data folder).
struct PreviousRun {
    bool started = false;
    HANDLE lock = INVALID_HANDLE_VALUE;
};

bool previous_run_holds_folder(bool environment) {
    static PreviousRun run;
    std::string setting = Runtime::get().setting("previous-browser");
    if (setting.empty() || g_user_data_folder.empty() ||
        (setting.find("environment") != std::string::npos) != environment)
        return false;
    if (!run.started) {
        run.started = true;
        std::wstring profile = g_user_data_folder + L"\\EBWebView";
        SHCreateDirectoryExW(nullptr, profile.c_str(), nullptr);
        run.lock = CreateFileW((profile + L"\\lockfile").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        log("\"event\":\"previous-run-holds-folder\",\"locked\":" +
            std::string(run.lock != INVALID_HANDLE_VALUE ? "true" : "false") +
            ",\"ms\":" + milliseconds());
        Runtime::get().after(static_cast<UINT>(std::atoi(setting.c_str())), [] {
            if (run.lock != INVALID_HANDLE_VALUE)
                CloseHandle(run.lock);
            run.lock = INVALID_HANDLE_VALUE;
            log("\"event\":\"previous-run-ended\",\"ms\":" + milliseconds());
        });
    }
    return run.lock != INVALID_HANDLE_VALUE;
}

}  // namespace

std::string runtime_version() {
    std::string version = Runtime::get().setting("runtime-version");
    return version.empty() ? "139.0.3405.86" : version;
}

HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    // Logged with the process's taskbar identity while the window is still hidden.
    log("\"call\":\"CreateCoreWebView2Controller\",\"app_id\":" + quote(process_app_id()) +
        ",\"parent_visible\":" + (IsWindowVisible(parent) ? "true" : "false") +
        ",\"ms\":" + milliseconds());
    // On standard error as well, where wine's own trace of the program's calls goes: the
    // test orders the two.
    std::fprintf(stderr, "stand-in: CreateCoreWebView2Controller, its window %s\n",
                 IsWindowVisible(parent) ? "shown" : "hidden");
    std::fflush(stderr);
    if (!handler)
        return E_POINTER;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    Runtime& runtime = Runtime::get();
    if (previous_run_holds_folder(false)) {
        runtime.post([done] {
            HRESULT held = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            log("\"event\":\"controller-failed\",\"hresult\":" + quote(hex(held)) +
                ",\"ms\":" + milliseconds());
            done->Invoke(held, nullptr);
        });
        return S_OK;
    }
    if (runtime.controllers_before_failures > 0) {
        --runtime.controllers_before_failures;
    } else if (runtime.controller_failures_left > 0) {
        --runtime.controller_failures_left;
        HRESULT failure = runtime.controller_failure;
        runtime.post([done, failure] {
            log("\"event\":\"controller-failed\",\"hresult\":" + quote(hex(failure)) +
                ",\"ms\":" + milliseconds());
            done->Invoke(failure, nullptr);
        });
        return S_OK;
    } else if (runtime.controller_hangs_left > 0) {
        // A creation whose browser process never answers: the handler is kept, never called.
        --runtime.controller_hangs_left;
        log("\"event\":\"controller-hangs\"");
        done.get()->AddRef();
        return S_OK;
    }
    bool for_new_window = runtime.new_windows_pending > 0;
    runtime.post([done, parent, for_new_window] {
        auto* controller = new Controller(parent, new WebView);
        controller->webview->popup = for_new_window;
        // The steps play on the main window's web view; the new window's is reached through
        // its own steps (new-window, popup-close).
        if (for_new_window) {
            g_popups.emplace_back(controller);
        } else {
            if (g_controller)
                g_controller->Release();
            g_controller = controller;
            controller->AddRef();
        }
        g_controllers.emplace_back(controller);
        log(std::string("\"event\":\"controller-created\"") +
            (for_new_window ? ",\"new_window\":true" : ""));
        done->Invoke(S_OK, controller);
        controller->Release();
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                       LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    if (!out)
        return E_POINTER;
    if (content && Runtime::get().response_failures_left > 0) {
        --Runtime::get().response_failures_left;
        log("\"event\":\"response-not-made\"");
        return E_OUTOFMEMORY;
    }
    auto* response = new Response;
    response->content = Ref<IStream>(content);
    response->status = status;
    response->reason = narrow(reason);
    response->headers = narrow(headers);
    *out = response;
    return S_OK;
}

// COREWEBVIEW2_PROCESS_FAILED_KIND and ICoreWebView2::add_ProcessFailed: a browser process
// exit moves the web view to the Closed state, and BrowserProcessExited is raised on the
// environment too, in no guaranteed order (ICoreWebView2Environment5::add_BrowserProcessExited);
// the user data folder is released only then. A main frame's render process that exits is
// replaced by a new one showing an error page; an unresponsive one is reported "every few
// seconds until the process becomes responsive again".
void step_process_failed(WebView& webview, const std::string& rest, const Done& done) {
    Runtime& runtime = Runtime::get();
    Ref<WebView> view(&webview);
    auto raise = [view](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        Ref<ProcessFailedArgs> args(new ProcessFailedArgs(kind), false);
        view->process_failed.raise(static_cast<ICoreWebView2*>(view.get()),
                                   static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
        log("\"event\":\"process-failed\",\"kind\":" + std::to_string(kind) + ",\"handlers\":" +
            (view->process_failed.empty() ? "false" : "true") + ",\"ms\":" + milliseconds());
    };
    // "A new render process is created automatically and navigated to an error page"
    // (COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED): the engine's error page in place
    // of the page. That its address stays the page's, as a browser tab's crash page keeps it,
    // is a guess; no page of the reference says what Source reads then.
    if (rest.starts_with("render")) {
        view->showing_error_page = true;
        raise(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        log("\"event\":\"error-page\",\"uri\":" + quote(view->source));
        done();
        return;
    }
    if (rest.starts_with("unresponsive")) {
        int times = std::max(1, std::atoi(rest.c_str() + 12));
        auto left = std::make_shared<int>(times);
        auto again = std::make_shared<std::function<void()>>();
        *again = [&runtime, raise, left, again, done] {
            raise(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            if (--*left > 0) {
                runtime.after(2000, *again);
                return;
            }
            *again = nullptr;
            done();
        };
        (*again)();
        return;
    }
    auto exited = [] {
        Runtime::get().folder_held_by_failed_browser = false;
        std::vector<Ref<Environment>> environments;
        for (Environment* environment : g_environments)
            environments.emplace_back(environment);
        for (auto& environment : environments) {
            Ref<BrowserExitedArgs> args(new BrowserExitedArgs, false);
            environment->browser_exited.raise(
                static_cast<ICoreWebView2Environment*>(environment.get()),
                static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args.get()));
        }
        log("\"event\":\"browser-process-exited\",\"environments\":" +
            std::to_string(environments.size()) + ",\"ms\":" + milliseconds());
    };
    view->closed = true;
    runtime.folder_held_by_failed_browser = true;
    if (rest.find("exited-first") != std::string::npos) {
        exited();
        raise(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    } else {
        raise(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        // The processes of the browser take a while to end and let the folder go.
        runtime.after(500, exited);
    }
    done();
}

}  // namespace standin

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace standin;
    Runtime& runtime = attach_to_program();
    // The loader takes switches for the browser from the program's environment as it creates
    // one: any browser argument, and a pipe for an outside script debugger
    // (CreateCoreWebView2EnvironmentWithOptions, its environment variables
    // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS and WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER); logged as the
    // loader would read them.
    auto variable = [](const wchar_t* name) {
        wchar_t value[2048] = {};
        return GetEnvironmentVariableW(name, value, 2048) ? quote(narrow(value)) : "null";
    };
    log("\"call\":\"CreateCoreWebView2EnvironmentWithOptions\",\"user_data_folder\":" +
        quote(narrow(user_data_folder)) + ",\"browser_folder\":" + quote(narrow(browser_folder)) +
        ",\"folder_held\":" + (runtime.folder_held_by_failed_browser ? "true" : "false") +
        ",\"browser_arguments\":" + variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS") +
        ",\"script_debugger_pipe\":" + variable(L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER") +
        ",\"ms\":" + milliseconds());
    if (user_data_folder)
        g_user_data_folder = user_data_folder;
    if (!handler)
        return E_POINTER;
    // The loader finds no runtime before it starts anything: the error is its return value, and
    // the handler is never called (CreateCoreWebView2EnvironmentWithOptions, its table of
    // errors: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Could not find Edge installation").
    if (!runtime.setting("no-runtime").empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    if (previous_run_holds_folder(true)) {
        runtime.post([done] { done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr); });
        return S_OK;
    }
    std::string fail = runtime.setting("environment-fail");
    if (!fail.empty()) {
        HRESULT hr = static_cast<HRESULT>(std::strtoul(fail.c_str(), nullptr, 0));
        runtime.post([done, hr] { done->Invoke(hr, nullptr); });
        return S_OK;
    }
    runtime.post([done] {
        auto* environment = new Environment;
        done->Invoke(S_OK, environment);
        environment->Release();
    });
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (!version)
        return E_POINTER;
    *version = nullptr;
    standin::log("\"call\":\"GetAvailableCoreWebView2BrowserVersionString\"");
    // GetAvailableCoreWebView2BrowserVersionString: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    // "if it fails to find an installed WebView2 runtime".
    if (std::string missing = standin::attach_to_program().setting("no-runtime");
        !missing.empty() && missing != "creation")
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *version = standin::co_string(standin::runtime_version());
    return S_OK;
}
