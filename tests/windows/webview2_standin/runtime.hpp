#pragma once
// The stand-in's own runtime: the log, the scenario read from its file, and the task window that
// runs the engine's events from the program's message loop; with the text helpers of the log.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
// A string the caller frees with CoTaskMemFree, as the engine hands them out.
LPWSTR co_string(const std::string& text);
// A JSON string of the log: the program's own string writer, whose double-quoted literals are
// JSON as well.
std::string quote(const std::string& text);
std::string hex(HRESULT hr);
// FNV-1a, 64 bits: lets the test compare a large body without logging it.
std::string fnv(const std::string& bytes);
std::string hex(std::string_view bytes);
// SHA-256 in hex, through the system's own provider: lets the test check a body of many
// megabytes with its own hashlib.
std::string sha256(const std::string& bytes);
std::string milliseconds();

class Runtime {
public:
    static Runtime& get() {
        static Runtime runtime;
        return runtime;
    }

    void log(const std::string& fields);
    bool off_thread() const { return GetCurrentThreadId() != m_thread; }

    // Runs `task` from the message loop of the program's thread, as the engine's events come.
    void post(std::function<void()> task);
    void after(UINT ms, std::function<void()> task);

    std::string setting(const std::string& name) const {
        auto it = m_settings.find(name);
        return it == m_settings.end() ? std::string() : it->second;
    }
    int controller_failures_left = 0;
    int controllers_before_failures = 0;
    // What a failed controller creation reports. E_FAIL stands for the failures worth retrying
    // (CreateCoreWebView2Controller: "The app should retry ... upon failure, unless the error
    // code is HRESULT_FROM_WIN32(ERROR_INVALID_STATE)").
    HRESULT controller_failure = E_FAIL;
    int controller_hangs_left = 0;
    // Whether the user data folder is still held by a browser process that failed: it is let
    // go only when BrowserProcessExited is raised (ICoreWebView2Environment5::
    // add_BrowserProcessExited: "after all resources have been released (including the user
    // data folder)").
    bool folder_held_by_failed_browser = false;
    int response_failures_left = 0;
    // NewWindowRequested deferrals the program holds: a controller made meanwhile is the new
    // window's, and the steps stay on the web view they played on.
    int new_windows_pending = 0;
    // The answers the user gives the page's "leave this page?" dialog, one per navigation away
    // from a page that asks (setting "beforeunload").
    std::vector<std::string> beforeunload_answers;
    std::vector<std::string> scripts_evaluated;

    // The steps start once, after the first navigation the program makes.
    void start_steps() {
        if (m_started)
            return;
        m_started = true;
        post([this] { next_step(); });
    }
    void step_done() {
        post([this] { next_step(); });
    }
    std::function<void(const std::string& verb, const std::string& rest)> run_step;
    std::string invoke_key;
    // How deep the program is inside the handlers of an event the stand-in raised: the program
    // should answer (evaluate replies, complete deferrals) after they return, not inside them.
    int raising = 0;

private:
    Runtime();
    void read_lifecycle_settings();
    void next_step();
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);

    FILE* m_log = nullptr;
    // The thread that made the first call: the program's user-interface thread.
    DWORD m_thread = GetCurrentThreadId();
    HWND m_window = nullptr;
    std::deque<std::function<void()>> m_tasks;
    std::map<UINT_PTR, std::function<void()>> m_timers;
    UINT_PTR m_next_timer = 0;
    std::map<std::string, std::string> m_settings;
    std::deque<std::pair<std::string, std::string>> m_steps;
    bool m_started = false;
};

void log(const std::string& fields);
std::string during_event();

}  // namespace standin
