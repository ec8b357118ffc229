// A stand-in for the WebView2 runtime, built as WebView2Loader.dll so that the program loads it
// from its own folder exactly as it loads the real loader. It implements the interfaces the
// program uses, with stubs generated from the SDK header answering E_NOTIMPL for the rest, and
// it plays a scenario: a file of steps named by QM_WV2_SCENARIO, one per line, run one after the
// other once the program has made its first navigation. Every call the program makes and every
// answer it gives is written to the file named by QM_WV2_LOG, one JSON object per line.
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
//                                  body_repeat, no_body, wait_ms, hold, source}; source is where it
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
//   new-window <url>               NewWindowRequested; logs whether it was handled
//   download <json>                DownloadStarting with {url, path, states}; each state is
//                                  "completed", "interrupted" or "resumable"
//   process-failed [browser [exited-first] | render | unresponsive <times>]
//                                  ProcessFailed of that kind (browser by default): a browser
//                                  exit closes the web view and BrowserProcessExited follows
//                                  (or comes first); an unresponsive renderer is reported
//                                  <times> times, 2 s apart
//   same-document <url>            the page changes its address without a new document
//   dpi-change <dpi>               the window moves to a monitor of that DPI
//   wait <ms>
//   wait-script <text> <ms>        until an evaluated script contains <text>, or the time ends
//   window                         logs the program's window: title, sizes, DPI, icon, state
//   wait-file <path> <ms>          until the file exists (the test looks at the screen meanwhile)
//   close                          WM_CLOSE to the program's window (the last one made)
//   close-first                    WM_CLOSE to the first window whose web view is open
//   wait-webviews <n> <ms>         until <n> web views are open, or the time ends
// "{KEY}" in a step stands for the invoke key that the program's document scripts carry.
// A message box the program shows is logged with its text and answered with its default button
// (or the one the answer setting names).
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>
// After windows.h: the process's Application User Model ID.
#include <shobjidl.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "webview2_stubs.hpp"

namespace standin {
namespace {

std::string narrow(const wchar_t* text) {
    if (!text)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

LPWSTR co_string(const std::string& text) {
    std::wstring wide = widen(text);
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (out)
        memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return out;
}

// A JSON string of the log: the program's own string writer, whose double-quoted literals are
// JSON as well.
std::string quote(const std::string& text) {
    return qm::js_string_literal(text);
}

std::string hex(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
}

// FNV-1a, 64 bits: lets the test compare a large body without logging it.
std::string fnv(const std::string& bytes) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", h);
    return buffer;
}

// SHA-256 in hex, through the system's own provider: lets the test check a body of many megabytes
// with its own hashlib.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool made = BCRYPT_SUCCESS(
                    BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                BCRYPT_SUCCESS(
                    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), 0)) &&
                BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash)
        BCryptDestroyHash(hash);
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!made)
        return "unavailable";
    return hex({reinterpret_cast<const char*>(digest), sizeof digest});
}

// A very small reader for the flat JSON objects of the scenario steps: strings, numbers,
// booleans, one level of nested string maps, arrays of strings.
struct Json {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::map<std::string, std::string>> maps;
    std::map<std::string, std::vector<std::string>> arrays;

    static std::string read_string(const std::string& s, size_t& i) {
        std::string out;
        ++i;  // opening quote
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char e = s[++i];
                if (e == 'n')
                    out += '\n';
                else if (e == 't')
                    out += '\t';
                else if (e == 'r')
                    out += '\r';
                else if (e == 'u' && i + 4 < s.size()) {
                    unsigned code = std::stoul(s.substr(i + 1, 4), nullptr, 16);
                    i += 4;
                    std::wstring w(1, static_cast<wchar_t>(code));
                    out += narrow(w.c_str());
                } else
                    out += e;
            } else {
                out += s[i];
            }
            ++i;
        }
        ++i;
        return out;
    }
    static void skip(const std::string& s, size_t& i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == ':' || s[i] == '\t'))
            ++i;
    }
    static std::string read_scalar(const std::string& s, size_t& i) {
        if (s[i] == '"')
            return read_string(s, i);
        size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ')
            ++i;
        return s.substr(start, i - start);
    }

    static Json parse(const std::string& s) {
        Json out;
        size_t i = s.find('{');
        if (i == std::string::npos)
            return out;
        ++i;
        for (;;) {
            skip(s, i);
            if (i >= s.size() || s[i] == '}')
                break;
            std::string key = read_string(s, i);
            skip(s, i);
            if (s[i] == '{') {
                ++i;
                auto& map = out.maps[key];
                for (;;) {
                    skip(s, i);
                    if (i >= s.size() || s[i] == '}') {
                        ++i;
                        break;
                    }
                    std::string name = read_string(s, i);
                    skip(s, i);
                    map[name] = read_scalar(s, i);
                }
            } else if (s[i] == '[') {
                ++i;
                auto& list = out.arrays[key];
                for (;;) {
                    skip(s, i);
                    if (i >= s.size() || s[i] == ']') {
                        ++i;
                        break;
                    }
                    list.push_back(read_scalar(s, i));
                }
            } else {
                out.strings[key] = read_scalar(s, i);
            }
        }
        return out;
    }
    std::string get(const std::string& key, const std::string& fallback = {}) const {
        auto it = strings.find(key);
        return it == strings.end() ? fallback : it->second;
    }
};

// --- the runtime: log, scenario, the thread's task window ------------------------------------

constexpr UINT kRun = WM_APP + 0x51;

class Runtime {
public:
    static Runtime& get() {
        static Runtime runtime;
        return runtime;
    }

    void log(const std::string& fields) {
        if (!m_log)
            return;
        // Every call the program makes is logged: one made from another thread is marked, and
        // the tests find none. "The WebView2 must be created on a UI thread that uses a message
        // pump. All callbacks occur on that thread, and requests into the WebView2 must be done
        // on that thread." (learn.microsoft.com, Threading model for WebView2 apps)
        std::fprintf(m_log, "{%s%s}\n", fields.c_str(),
                     off_thread() ? ",\"wrong_thread\":true" : "");
        std::fflush(m_log);
    }
    bool off_thread() const { return GetCurrentThreadId() != m_thread; }

    // Runs `task` from the message loop of the program's thread, as the engine's events come.
    void post(std::function<void()> task) {
        m_tasks.push_back(std::move(task));
        PostMessageW(m_window, kRun, 0, 0);
    }
    void after(UINT ms, std::function<void()> task) {
        UINT_PTR id = ++m_next_timer;
        m_timers[id] = std::move(task);
        SetTimer(m_window, id, ms, nullptr);
    }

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
    Runtime() {
        char path[MAX_PATH * 4];
        if (GetEnvironmentVariableA("QM_WV2_LOG", path, sizeof path))
            m_log = std::fopen(path, "ab");
        if (GetEnvironmentVariableA("QM_WV2_SCENARIO", path, sizeof path)) {
            if (FILE* f = std::fopen(path, "rb")) {
                std::string text;
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                    text.append(buffer, n);
                std::fclose(f);
                size_t start = 0;
                while (start < text.size()) {
                    size_t end = text.find('\n', start);
                    if (end == std::string::npos)
                        end = text.size();
                    std::string line = text.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    start = end + 1;
                    if (line.empty() || line[0] == '#')
                        continue;
                    size_t space = line.find(' ');
                    std::string verb = line.substr(0, space);
                    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
                    if (verb == "controller-hang" || verb == "no-runtime" ||
                        verb == "runtime-version" || verb == "answer") {
                        m_settings[verb] = rest.empty() ? "1" : rest;
                        continue;
                    }
                    if (verb == "environment-fail" || verb == "controller-fail" ||
                        verb == "script-delay" || verb == "script-fail" || verb == "no-webview22" ||
                        verb == "response-fail" || verb == "response-order" ||
                        verb == "download-order")
                        m_settings[verb] = rest.empty() ? "1" : rest;
                    else
                        m_steps.emplace_back(verb, rest);
                }
            }
        }
        if (auto it = m_settings.find("controller-fail"); it != m_settings.end()) {
            controller_failures_left = std::atoi(it->second.c_str());
            if (auto space = it->second.find(' '); space != std::string::npos)
                controllers_before_failures = std::atoi(it->second.c_str() + space + 1);
        }
        if (auto it = m_settings.find("response-fail"); it != m_settings.end())
            response_failures_left = std::atoi(it->second.c_str());
        read_lifecycle_settings();

        WNDCLASSW window_class{};
        window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) -> LRESULT {
            // Not for the messages of its creation: the runtime is still being made then.
            if (message != kRun && message != WM_TIMER)
                return DefWindowProcW(window, message, wparam, lparam);
            Runtime& self = Runtime::get();
            if (message == kRun) {
                if (!self.m_tasks.empty()) {
                    auto task = std::move(self.m_tasks.front());
                    self.m_tasks.pop_front();
                    task();
                }
                return 0;
            }
            if (message == WM_TIMER) {
                KillTimer(window, wparam);
                auto it = self.m_timers.find(wparam);
                if (it != self.m_timers.end()) {
                    auto task = std::move(it->second);
                    self.m_timers.erase(it);
                    task();
                }
                return 0;
            }
            return DefWindowProcW(window, message, wparam, lparam);
        };
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"QuillmateWebView2StandIn";
        RegisterClassW(&window_class);
        m_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, window_class.hInstance, nullptr);
    }

    void read_lifecycle_settings() {
        std::string fail = setting("controller-fail");
        if (size_t first = fail.find(' '); first != std::string::npos) {
            if (size_t second = fail.find(' ', first + 1); second != std::string::npos)
                controller_failure =
                    static_cast<HRESULT>(std::strtoul(fail.c_str() + second + 1, nullptr, 0));
        }
        controller_hangs_left = std::atoi(setting("controller-hang").c_str());
    }

    void next_step() {
        if (m_steps.empty()) {
            log("\"step\":\"end\"");
            return;
        }
        auto [verb, rest] = m_steps.front();
        m_steps.pop_front();
        for (size_t at; (at = rest.find("{KEY}")) != std::string::npos;)
            rest.replace(at, 5, invoke_key);
        log("\"step\":" + quote(verb) + ",\"arg\":" + quote(rest));
        if (run_step)
            run_step(verb, rest);
    }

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

void log(const std::string& fields) {
    Runtime::get().log(fields);
}

std::string during_event() {
    return Runtime::get().raising > 0 ? "true" : "false";
}

// --- COM object plumbing ----------------------------------------------------------------------

template <class Base>
class Object : public Base {
public:
    explicit Object(std::initializer_list<const IID*> iids) : m_iids(iids) {}
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<Base*>(this);
        } else {
            for (const IID* iid : m_iids) {
                if (IsEqualIID(riid, *iid) && accepts(riid)) {
                    *out = static_cast<Base*>(this);
                    break;
                }
            }
        }
        if (!*out)
            return E_NOINTERFACE;
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual bool accepts(REFIID) const { return true; }

private:
    ULONG m_references = 1;
    std::vector<const IID*> m_iids;
};

// A reference owned by the holder, released when it goes.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* raw, bool add = true) : m_raw(raw) {
        if (m_raw && add)
            m_raw->AddRef();
    }
    Ref(const Ref& other) : Ref(other.m_raw) {}
    Ref& operator=(const Ref& other) {
        Ref copy(other);
        std::swap(m_raw, copy.m_raw);
        return *this;
    }
    ~Ref() {
        if (m_raw)
            m_raw->Release();
    }
    T* get() const { return m_raw; }
    T* operator->() const { return m_raw; }
    explicit operator bool() const { return m_raw != nullptr; }

private:
    T* m_raw = nullptr;
};

template <class T>
HRESULT hand_out(T* object, T** out) {
    if (!out)
        return E_POINTER;
    *out = object;
    if (object)
        object->AddRef();
    return S_OK;
}

// Handlers registered with add_<Event>, by token.
template <class Handler>
class Event {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token)
            return E_POINTER;
        token->value = ++m_next;
        m_handlers.emplace_back(token->value, Ref<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        std::erase_if(m_handlers, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <class... Args>
    void raise(Args... args) {
        auto handlers = m_handlers;  // a handler may remove itself
        ++Runtime::get().raising;
        for (auto& [token, handler] : handlers)
            handler->Invoke(args...);
        --Runtime::get().raising;
    }
    bool empty() const { return m_handlers.empty(); }

private:
    INT64 m_next = 0;
    std::vector<std::pair<INT64, Ref<Handler>>> m_handlers;
};

class Deferral : public Object<Stub_ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> on_complete)
        : Object({&IID_ICoreWebView2Deferral}), m_on_complete(std::move(on_complete)) {}
    // The engine runs in other processes: Complete() sends the answer there and returns, and the
    // page sees it later, never within the call (learn.microsoft.com, Process model for WebView2
    // apps). Like every other request into the web view, it is refused off its thread
    // (Threading model for WebView2 apps); COM's answer for that is RPC_E_WRONG_THREAD.
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (Runtime::get().off_thread()) {
            log("\"call\":\"Deferral.Complete\"");
            return RPC_E_WRONG_THREAD;
        }
        if (m_completed)
            return E_FAIL;
        m_completed = true;
        if (m_on_complete)
            m_on_complete();
        return S_OK;
    }

private:
    std::function<void()> m_on_complete;
    bool m_completed = false;
};

// --- web resources --------------------------------------------------------------------------

class HeaderIterator : public Object<Stub_ICoreWebView2HttpHeadersCollectionIterator> {
public:
    explicit HeaderIterator(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpHeadersCollectionIterator}),
          m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        if (m_at >= m_headers.size())
            return E_INVALIDARG;
        *name = co_string(m_headers[m_at].first);
        *value = co_string(m_headers[m_at].second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        *has = m_at < m_headers.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        if (m_at < m_headers.size())
            ++m_at;
        *has = m_at < m_headers.size();
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
    size_t m_at = 0;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Header names compare without case, in requests and responses alike.
const std::string* find_header(const HeaderPairs& headers, LPCWSTR name) {
    std::string wanted = narrow(name);
    for (auto& [n, v] : headers) {
        if (lstrcmpiA(n.c_str(), wanted.c_str()) == 0)
            return &v;
    }
    return nullptr;
}

HRESULT get_header(const HeaderPairs& headers, LPCWSTR name, LPWSTR* value) {
    const std::string* found = find_header(headers, name);
    if (!found)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_string(*found);
    return S_OK;
}

class RequestHeaders : public Object<Stub_ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpRequestHeaders}), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(m_headers);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return get_header(m_headers, name, value);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = find_header(m_headers, name) ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class Request : public Object<Stub_ICoreWebView2WebResourceRequest> {
public:
    Request() : Object({&IID_ICoreWebView2WebResourceRequest}) {}
    std::string uri, method = "GET", body;
    bool has_body = false;
    std::vector<std::pair<std::string, std::string>> headers;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
        *out = co_string(method);
        return S_OK;
    }
    // As the engine does for a request whose body it does not hand over: success, no stream.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = has_body ? SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                            static_cast<UINT>(body.size()))
                        : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        *out = new RequestHeaders(headers);
        return S_OK;
    }
};

class Response : public Object<Stub_ICoreWebView2WebResourceResponse> {
public:
    Response() : Object({&IID_ICoreWebView2WebResourceResponse}) {}
    Ref<IStream> content;
    int status = 0;
    std::string reason, headers;

    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        return hand_out(content.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
        *out = co_string(reason);
        return S_OK;
    }
};

class ResourceRequestedArgs : public Object<Stub_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceRequestedArgs(Request* request)
        : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs}), request(request, false) {}
    Ref<Request> request;
    Ref<ICoreWebView2WebResourceResponse> response;
    std::function<void()> on_complete;
    bool deferred = false;

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return hand_out<ICoreWebView2WebResourceRequest>(request.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        return hand_out(response.get(), out);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response = Ref<ICoreWebView2WebResourceResponse>(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        deferred = true;
        *out = new Deferral(on_complete);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
        return S_OK;
    }
};

std::string read_all(IStream* stream) {
    std::string out;
    if (!stream)
        return out;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
        if (FAILED(hr) || got == 0)
            break;
        out.append(buffer.data(), got);
    }
    return out;
}

void log_response(const std::string& url, ICoreWebView2WebResourceResponse* response,
                  bool deferred) {
    if (!response) {
        log("\"event\":\"response\",\"url\":" + quote(url) +
            ",\"none\":true,\"deferred\":" + (deferred ? "true" : "false"));
        return;
    }
    auto* ours = static_cast<Response*>(response);
    std::string body = read_all(ours->content.get());
    std::string fields =
        "\"event\":\"response\",\"during_event\":" + during_event() + ",\"url\":" + quote(url) +
        ",\"status\":" + std::to_string(ours->status) + ",\"reason\":" + quote(ours->reason) +
        ",\"headers\":" + quote(ours->headers) + ",\"length\":" + std::to_string(body.size()) +
        ",\"fnv\":" + quote(fnv(body)) + ",\"sha256\":" + quote(sha256(body));
    if (body.size() <= 65536)
        fields += ",\"body_hex\":" + quote(hex(body));
    log(fields);
}

class ResponseHeaders : public Object<Stub_ICoreWebView2HttpResponseHeaders> {
public:
    explicit ResponseHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpResponseHeaders}), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return get_header(m_headers, name, value);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = find_header(m_headers, name) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(m_headers);
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class ResponseView : public Object<Stub_ICoreWebView2WebResourceResponseView> {
public:
    explicit ResponseView(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2WebResourceResponseView}), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
        *out = new ResponseHeaders(m_headers);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = 200;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
        *out = co_string("OK");
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class ResponseReceivedArgs : public Object<Stub_ICoreWebView2WebResourceResponseReceivedEventArgs> {
public:
    ResponseReceivedArgs(Request* request, ResponseView* response)
        : Object({&IID_ICoreWebView2WebResourceResponseReceivedEventArgs}),
          request(request, false),
          response(response, false) {}
    Ref<Request> request;
    Ref<ResponseView> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return hand_out<ICoreWebView2WebResourceRequest>(request.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponseView** out) override {
        return hand_out<ICoreWebView2WebResourceResponseView>(response.get(), out);
    }
};

// --- settings, events' arguments ------------------------------------------------------------

class Settings : public Object<Stub_ICoreWebView2Settings9> {
public:
    Settings()
        : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                  &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                  &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                  &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                  &IID_ICoreWebView2Settings9}) {}

#define STANDIN_SETTING(Name)                                          \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {         \
        *out = m_values.count(#Name) ? m_values[#Name] : TRUE;         \
        return S_OK;                                                   \
    }                                                                  \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {        \
        m_values[#Name] = value;                                       \
        log("\"call\":\"setting\",\"name\":\"" #Name "\",\"value\":" + \
            std::string(value ? "true" : "false"));                    \
        return S_OK;                                                   \
    }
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
    std::map<std::string, BOOL> m_values;
};

class NavigationStartingArgs : public Object<Stub_ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::string uri, UINT64 id, BOOL redirected)
        : Object({&IID_ICoreWebView2NavigationStartingEventArgs}),
          uri(std::move(uri)),
          id(id),
          redirected(redirected) {}
    std::string uri;
    UINT64 id;
    BOOL redirected;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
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
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
};

class NavigationCompletedArgs : public Object<Stub_ICoreWebView2NavigationCompletedEventArgs> {
public:
    explicit NavigationCompletedArgs(COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id = 1)
        : Object({&IID_ICoreWebView2NavigationCompletedEventArgs}), status(status), id(id) {}
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    UINT64 id;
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

class NewWindowArgs : public Object<Stub_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri)
        : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs}), uri(std::move(uri)) {}
    std::string uri;
    BOOL handled = FALSE;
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
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        *out = co_string(quote(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        *out = co_string(text);
        return S_OK;
    }
};

class ProcessFailedArgs : public Object<Stub_ICoreWebView2ProcessFailedEventArgs> {
public:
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

class BrowserExitedArgs : public Object<Stub_ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    BrowserExitedArgs() : Object({&IID_ICoreWebView2BrowserProcessExitedEventArgs}) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
        *out = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
        *out = 4242;
        return S_OK;
    }
};

class SourceChangedArgs : public Object<Stub_ICoreWebView2SourceChangedEventArgs> {
public:
    explicit SourceChangedArgs(BOOL new_document)
        : Object({&IID_ICoreWebView2SourceChangedEventArgs}), new_document(new_document) {}
    BOOL new_document;
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override {
        *out = new_document;
        return S_OK;
    }
};

class Download : public Object<Stub_ICoreWebView2DownloadOperation> {
public:
    Download(std::string uri, std::string path)
        : Object({&IID_ICoreWebView2DownloadOperation}),
          uri(std::move(uri)),
          path(std::move(path)) {}
    std::string uri, path;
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
    HRESULT STDMETHODCALLTYPE
    get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) override {
        *out = state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                   ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED
                   : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override {
        *out = co_string("application/octet-stream");
        return S_OK;
    }
};

class DownloadStartingArgs : public Object<Stub_ICoreWebView2DownloadStartingEventArgs> {
public:
    explicit DownloadStartingArgs(Download* download)
        : Object({&IID_ICoreWebView2DownloadStartingEventArgs}), download(download) {}
    Ref<Download> download;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
        return hand_out<ICoreWebView2DownloadOperation>(download.get(), out);
    }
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
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
        download->path = narrow(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return S_OK; }
};

class ContentLoadingArgs : public Object<Stub_ICoreWebView2ContentLoadingEventArgs> {
public:
    ContentLoadingArgs(UINT64 id, BOOL error_page)
        : Object({&IID_ICoreWebView2ContentLoadingEventArgs}), id(id), error_page(error_page) {}
    UINT64 id;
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

// A resource fetch of the page that has not reached the page yet.
struct PendingFetch {
    std::string url;
    bool settled = false;
    std::function<void()> on_cancel;
    // For a fetch the scenario holds: the answer reaches the page.
    std::function<void()> deliver;
};

// --- the web view, its controller, the environment ----------------------------------------

class WebView : public Object<Stub_ICoreWebView2_22> {
public:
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

    Ref<Settings> settings;
    std::string source = "about:blank";
    bool closed = false;
    Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    Event<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    Event<ICoreWebView2DownloadStartingEventHandler> download_starting;
    Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
    Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Event<ICoreWebView2WebResourceResponseReceivedEventHandler> response_received;
    Event<ICoreWebView2ContentLoadingEventHandler> content_loading;
    Event<ICoreWebView2SourceChangedEventHandler> source_changed;
    std::vector<std::string> filters;
    // The source kinds of each filter; 0 for the older call's.
    std::vector<unsigned> filter_kinds;
    UINT64 navigations = 0;
    // The main-frame navigation whose response the engine has not handled yet: Stop() or a
    // newer navigation ends it first.
    struct InFlight {
        UINT64 id = 0;
        bool active = false;
    } in_flight;
    std::vector<std::shared_ptr<PendingFetch>> fetches;
    // The documents shown, the current one last, for GoBack.
    std::vector<std::string> history;
    int scripts_added = 0;

    bool accepts(REFIID riid) const override {
        return !(IsEqualIID(riid, IID_ICoreWebView2_22) &&
                 !Runtime::get().setting("no-webview22").empty());
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        return hand_out<ICoreWebView2Settings>(settings.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        std::string target = narrow(uri);
        log("\"call\":\"Navigate\",\"uri\":" + quote(target));
        // The engine starts the navigation later, from its own loop: NavigationStarting is an
        // event of the navigation, never raised inside Navigate() (ICoreWebView2::Navigate,
        // add_NavigationStarting; Navigation events for WebView2 apps).
        Ref<WebView> self(this);
        Runtime::get().post([self, target] {
            self->start_navigation(target);
            Runtime::get().start_steps();
        });
        return S_OK;
    }
    // NavigationStarting through the handlers; the document changes unless they cancel.
    bool start_navigation(const std::string& target) {
        end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
        if (!ask_navigation(target, ++navigations, FALSE))
            return false;
        show(target);
        return true;
    }
    void show(const std::string& document) {
        source = document;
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
    void end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS status) {
        if (!in_flight.active)
            return;
        in_flight.active = false;
        complete(in_flight.id, status);
    }
    void complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) {
        Ref<NavigationCompletedArgs> args(new NavigationCompletedArgs(status, id), false);
        navigation_completed.raise(
            static_cast<ICoreWebView2*>(this),
            static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
        log("\"event\":\"navigation-completed\",\"id\":" + std::to_string(id) +
            ",\"status\":" + std::to_string(status));
    }
    // ICoreWebView2::add_ContentLoading: raised for the document a navigation commits, the
    // engine's error page included (ICoreWebView2ContentLoadingEventArgs::get_IsErrorPage),
    // after NavigationStarting and before NavigationCompleted.
    void loading(UINT64 id, BOOL error_page) {
        Ref<ContentLoadingArgs> args(new ContentLoadingArgs(id, error_page), false);
        content_loading.raise(static_cast<ICoreWebView2*>(this),
                              static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
    }
    // Stop() cancels every fetch that has not reached the page: the page's fetch fails
    // (chromium/recording.json: "TypeError: Failed to fetch").
    void cancel_fetches() {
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
    void raise_source_changed(BOOL new_document) {
        Ref<SourceChangedArgs> args(new SourceChangedArgs(new_document), false);
        source_changed.raise(static_cast<ICoreWebView2*>(this),
                             static_cast<ICoreWebView2SourceChangedEventArgs*>(args.get()));
    }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                                EventRegistrationToken* t) override {
        return source_changed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken t) override {
        return source_changed.remove(t);
    }
    // NavigationStarting alone: whether the handlers let the navigation (or its redirect) go on.
    bool ask_navigation(const std::string& target, UINT64 id, BOOL redirected) {
        Ref<NavigationStartingArgs> args(new NavigationStartingArgs(target, id, redirected), false);
        navigation_starting.raise(
            static_cast<ICoreWebView2*>(this),
            static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
        log("\"event\":\"navigation\",\"uri\":" + quote(target) +
            ",\"redirected\":" + (redirected ? "true" : "false") +
            ",\"cancelled\":" + (args->cancel ? "true" : "false"));
        return !args->cancel;
    }

    // A navigation like Navigate's, started later from the engine's loop, whose NavigationStarting
    // carries a data: URI: the reference's own EnsureHttps sample cancels it for not being https
    // (MicrosoftDocs/edge-developer #1172). The new document's origin, and so the source, is
    // about:blank (ICoreWebView2::NavigateToString).
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        std::string text = narrow(html);
        log("\"call\":\"NavigateToString\",\"html\":" + quote(text));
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
    HRESULT STDMETHODCALLTYPE GoBack() override {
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
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* t) override {
        log("\"call\":\"add_ProcessFailed\"");
        return process_failed.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override {
        return process_failed.remove(t);
    }

    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        log("\"call\":\"AddWebResourceRequestedFilter\",\"uri\":" + quote(narrow(uri)) +
            ",\"context\":" + std::to_string(context));
        filters.push_back(narrow(uri));
        filter_kinds.push_back(0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        log("\"call\":\"AddWebResourceRequestedFilterWithRequestSourceKinds\",\"uri\":" +
            quote(narrow(uri)) + ",\"context\":" + std::to_string(context) +
            ",\"kinds\":" + std::to_string(static_cast<unsigned>(kinds)));
        filters.push_back(narrow(uri));
        filter_kinds.push_back(static_cast<unsigned>(kinds));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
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
            result = static_cast<HRESULT>(
                std::strtoul(fail.substr(fail.find(' ') + 1).c_str(), nullptr, 0));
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
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        std::string text = narrow(script);
        log("\"call\":\"ExecuteScript\",\"during_event\":" + during_event() +
            ",\"length\":" + std::to_string(text.size()) + ",\"fnv\":" + quote(fnv(text)) +
            ",\"script\":" + quote(text.size() > 65536 ? text.substr(0, 65536) : text));
        Runtime::get().scripts_evaluated.push_back(text.size() > 1024 ? text.substr(0, 1024)
                                                                      : text);
        // The result comes to the handler later, as JSON; a script whose value is undefined gives
        // "null" (ICoreWebView2::ExecuteScript).
        Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
        Runtime::get().post([done] {
            if (done)
                done->Invoke(S_OK, L"null");
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        log("\"call\":\"PostWebMessageAsJson\",\"json\":" + quote(narrow(json)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        log("\"call\":\"PostWebMessageAsString\",\"text\":" + quote(narrow(text)));
        return S_OK;
    }
    // "Stops all navigations and pending resource fetches" (ICoreWebView2::Stop). The navigation
    // in flight ends with CONNECTION_ABORTED and the page's pending fetches fail, as recorded
    // (chromium/recording.json, "stop-during-navigation-and-fetch"); the engine reports the end
    // from its loop.
    HRESULT STDMETHODCALLTYPE Stop() override {
        log("\"call\":\"Stop\",\"during_event\":" + during_event());
        if (in_flight.active) {
            in_flight.active = false;
            Ref<WebView> self(this);
            UINT64 id = in_flight.id;
            Runtime::get().post([self, id] {
                self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
            });
        }
        cancel_fetches();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        log("\"call\":\"Reload\"");
        return S_OK;
    }
};

class Controller : public Object<Stub_ICoreWebView2Controller4> {
public:
    Controller(HWND parent, WebView* webview)
        : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                  &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4}),
          parent(parent),
          webview(webview, false) {
        make_child_window();
    }
    ~Controller() override {
        if (child && IsWindow(child))
            DestroyWindow(child);
    }
    HWND parent;
    Ref<WebView> webview;
    RECT bounds{};
    BOOL visible = FALSE;
    // The engine's own window: a child of the parent window given to
    // CreateCoreWebView2Controller (ICoreWebView2Controller::put_IsVisible: "WebView2 as a child
    // window"), placed at Bounds, shown with IsVisible, and the window that gets the keyboard
    // focus (ICoreWebView2Controller::MoveFocus: "WebView gets focus"). As a child window it has
    // no taskbar button of its own.
    HWND child = nullptr;
    double scale = 1.0;

    void make_child_window() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"QuillmateStandInWebView";
        RegisterClassW(&window_class);
        child = CreateWindowExW(0, window_class.lpszClassName, L"", WS_CHILD | WS_CLIPSIBLINGS, 0,
                                0, 0, 0, parent, nullptr, window_class.hInstance, nullptr);
        // ICoreWebView2Controller3::ShouldDetectMonitorScaleChanges defaults to true: the
        // rasterization scale is the monitor's.
        if (UINT dpi = GetDpiForWindow(parent))
            scale = dpi / 96.0;
    }
    HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* out) override {
        *out = scale;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RasterizationScale(double value) override {
        scale = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (webview->closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        return hand_out<ICoreWebView2>(webview.get(), out);
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds = value;
        if (child)
            MoveWindow(child, value.left, value.top, value.right - value.left,
                       value.bottom - value.top, TRUE);
        log("\"call\":\"put_Bounds\",\"left\":" + std::to_string(value.left) +
            ",\"top\":" + std::to_string(value.top) + ",\"right\":" + std::to_string(value.right) +
            ",\"bottom\":" + std::to_string(value.bottom));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
        *out = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        visible = value;
        if (child)
            ShowWindow(child, value ? SW_SHOWNA : SW_HIDE);
        log("\"call\":\"put_IsVisible\",\"value\":" + std::string(value ? "true" : "false"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
        *out = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
        *out = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        if (webview->closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (child)
            SetFocus(child);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log("\"call\":\"Controller.Close\"");
        webview->closed = true;
        if (child && IsWindow(child))
            DestroyWindow(child);
        child = nullptr;
        return S_OK;
    }
};

// The one web view of the run, for the scenario's steps: the last one made.
Controller* g_controller = nullptr;
// Every web view made, in order: workers' requests go to all of them.
std::vector<Ref<Controller>> g_controllers;

class Environment;
// Every environment the program holds: a browser process exit is told to each.
std::vector<Environment*> g_environments;

// The installed runtime's version, as GetAvailableCoreWebView2BrowserVersionString and
// ICoreWebView2Environment::get_BrowserVersionString report it.
std::string runtime_version() {
    std::string version = Runtime::get().setting("runtime-version");
    return version.empty() ? "139.0.3405.86" : version;
}

// The process's Application User Model ID as the window's taskbar button would have it.
std::string process_app_id() {
    PWSTR id = nullptr;
    if (FAILED(GetCurrentProcessExplicitAppUserModelID(&id)) || !id)
        return {};
    std::string text = narrow(id);
    CoTaskMemFree(id);
    return text;
}

std::string milliseconds() {
    return std::to_string(GetTickCount64());
}

class Environment : public Object<Stub_ICoreWebView2Environment5> {
public:
    Environment()
        : Object({&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                  &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                  &IID_ICoreWebView2Environment5}) {
        g_environments.push_back(this);
    }
    ~Environment() override { std::erase(g_environments, this); }
    Event<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited;

    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        *out = co_string(runtime_version());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
        ICoreWebView2BrowserProcessExitedEventHandler* h, EventRegistrationToken* t) override {
        log("\"call\":\"add_BrowserProcessExited\"");
        return browser_exited.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
        return browser_exited.remove(t);
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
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
        runtime.post([done, parent] {
            auto* controller = new Controller(parent, new WebView);
            if (g_controller)
                g_controller->Release();
            g_controller = controller;
            controller->AddRef();
            g_controllers.emplace_back(controller);
            log("\"event\":\"controller-created\"");
            done->Invoke(S_OK, controller);
            controller->Release();
        });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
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
};

// --- the scenario's steps -----------------------------------------------------------------

std::string window_text(HWND window) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return narrow(buffer);
}

std::string rect_json(const RECT& r) {
    return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom) + "]";
}

void log_window(HWND window) {
    if (!window || !IsWindow(window)) {
        log("\"event\":\"window\",\"exists\":false");
        return;
    }
    RECT client{}, outer{};
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    MINMAXINFO limits{};
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    bool big = SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0;
    bool small = SendMessageW(window, WM_GETICON, ICON_SMALL, 0) != 0;
    log("\"event\":\"window\",\"exists\":true,\"title\":" + quote(window_text(window)) +
        ",\"client\":" + rect_json(client) + ",\"outer\":" + rect_json(outer) +
        ",\"work\":" + rect_json(monitor.rcWork) + ",\"min_track\":[" +
        std::to_string(limits.ptMinTrackSize.x) + "," + std::to_string(limits.ptMinTrackSize.y) +
        "],\"dpi\":" + std::to_string(GetDpiForWindow(window)) +
        ",\"icon\":" + (big && small ? "true" : "false") +
        ",\"clip_children\":" + ((style & WS_CLIPCHILDREN) ? "true" : "false") +
        ",\"visible\":" + (IsWindowVisible(window) ? "true" : "false") +
        ",\"minimized\":" + (IsIconic(window) ? "true" : "false") +
        ",\"maximized\":" + (IsZoomed(window) ? "true" : "false"));
}

// The buttons of a message box, by their command ids, as "yes,no".
std::string button_names(HWND dialog) {
    static const std::pair<int, const char*> names[] = {
        {IDOK, "ok"}, {IDCANCEL, "cancel"}, {IDYES, "yes"}, {IDNO, "no"}, {IDRETRY, "retry"}};
    std::string out;
    for (auto [id, name] : names) {
        if (GetDlgItem(dialog, id))
            out += (out.empty() ? "" : ",") + std::string(name);
    }
    return out;
}

// The button the scenario's user presses: the one the answer setting names, or the default one
// as Enter would.
WPARAM answer_for(HWND dialog) {
    std::string answer = Runtime::get().setting("answer");
    if (answer == "yes" && GetDlgItem(dialog, IDYES))
        return IDYES;
    if (answer == "no" && GetDlgItem(dialog, IDNO))
        return IDNO;
    LRESULT fallback = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    if (HIWORD(fallback) == DC_HASDEFID)
        return LOWORD(fallback);
    return IDOK;
}

// A message box of the program: logged with its text, then answered as if by Enter.
LRESULT CALLBACK watch_dialogs(int code, WPARAM wparam, LPARAM lparam) {
    DWORD owner = 0;
    if (code == HCBT_ACTIVATE &&
        (GetWindowThreadProcessId(reinterpret_cast<HWND>(wparam), &owner),
         // Wine calls the hook for other processes' boxes as well: only the program's own.
         owner == GetCurrentProcessId())) {
        HWND dialog = reinterpret_cast<HWND>(wparam);
        wchar_t name[64] = {};
        GetClassNameW(dialog, name, 64);
        if (lstrcmpW(name, L"#32770") == 0) {
            std::string text;
            for (HWND child = GetWindow(dialog, GW_CHILD); child;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                wchar_t child_class[64] = {};
                GetClassNameW(child, child_class, 64);
                if (lstrcmpiW(child_class, L"Static") == 0)
                    text += window_text(child);
            }
            log("\"event\":\"message-box\",\"title\":" + quote(window_text(dialog)) +
                ",\"text\":" + quote(text) + ",\"buttons\":" + quote(button_names(dialog)));
            PostMessageW(dialog, WM_COMMAND, answer_for(dialog), 0);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// COREWEBVIEW2_PROCESS_FAILED_KIND and ICoreWebView2::add_ProcessFailed: a browser process
// exit moves the web view to the Closed state, and BrowserProcessExited is raised on the
// environment too, in no guaranteed order (ICoreWebView2Environment5::add_BrowserProcessExited);
// the user data folder is released only then. A main frame's render process that exits is
// replaced by a new one showing an error page; an unresponsive one is reported "every few
// seconds until the process becomes responsive again".
void process_failed(const Ref<WebView>& view, const std::string& rest,
                    const std::function<void()>& done) {
    Runtime& runtime = Runtime::get();
    auto raise = [view](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        Ref<ProcessFailedArgs> args(new ProcessFailedArgs(kind), false);
        view->process_failed.raise(static_cast<ICoreWebView2*>(view.get()),
                                   static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
        log("\"event\":\"process-failed\",\"kind\":" + std::to_string(kind) + ",\"handlers\":" +
            (view->process_failed.empty() ? "false" : "true") + ",\"ms\":" + milliseconds());
    };
    if (rest.starts_with("render")) {
        view->source = "about:blank";
        raise(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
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

// The window moved to a monitor of `dpi`: Windows sends the top window WM_DPICHANGED with the
// rectangle it suggests, and the engine, which follows the monitor's scale by default
// (ICoreWebView2Controller3::ShouldDetectMonitorScaleChanges), takes the new scale.
void change_dpi(UINT dpi) {
    if (!g_controller)
        return;
    HWND window = g_controller->parent;
    RECT outer{};
    GetWindowRect(window, &outer);
    UINT before = GetDpiForWindow(window);
    if (before == 0)
        before = 96;
    RECT suggested{outer.left, outer.top,
                   outer.left + MulDiv(outer.right - outer.left, static_cast<int>(dpi),
                                       static_cast<int>(before)),
                   outer.top + MulDiv(outer.bottom - outer.top, static_cast<int>(dpi),
                                      static_cast<int>(before))};
    g_controller->scale = dpi / 96.0;
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    RECT client{};
    GetClientRect(window, &client);
    log("\"event\":\"dpi-changed\",\"dpi\":" + std::to_string(dpi) +
        ",\"client\":" + rect_json(client) + ",\"bounds\":" + rect_json(g_controller->bounds));
}

// The engine's child window as the user meets it: whether it holds the keyboard focus, and
// where it sits in the parent.
void log_web_view_window() {
    if (!g_controller || !g_controller->child)
        return;
    HWND child = g_controller->child;
    RECT placed{};
    GetWindowRect(child, &placed);
    MapWindowPoints(nullptr, g_controller->parent, reinterpret_cast<POINT*>(&placed), 2);
    log("\"event\":\"web-view-window\",\"focused\":" +
        std::string(GetFocus() == child ? "true" : "false") +
        ",\"child_of_window\":" + (GetParent(child) == g_controller->parent ? "true" : "false") +
        ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
        ",\"placed\":" + rect_json(placed) + ",\"app_id\":" + quote(process_app_id()));
}

std::vector<std::pair<std::string, std::string>> header_list(
    const std::map<std::string, std::string>& map) {
    return {map.begin(), map.end()};
}

// --- a page's request for a filtered address -------------------------------------------------

// Where a request comes from, as ICoreWebView2WebResourceRequestedEventArgs2 reports it.
COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source_kind(const std::string& source) {
    if (source == "shared-worker")
        return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
    if (source == "service-worker")
        return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
    return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
}

class SourcedRequestedArgs : public ResourceRequestedArgs {
public:
    SourcedRequestedArgs(Request* request, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind)
        : ResourceRequestedArgs(request), m_kind(kind) {
        m_second.owner = this;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out && IsEqualIID(riid, IID_ICoreWebView2WebResourceRequestedEventArgs2)) {
            *out = static_cast<ICoreWebView2WebResourceRequestedEventArgs2*>(&m_second);
            AddRef();
            return S_OK;
        }
        return ResourceRequestedArgs::QueryInterface(riid, out);
    }

private:
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS m_kind;
    // The second interface of the same object, its IUnknown forwarded to the first.
    struct Second : Stub_ICoreWebView2WebResourceRequestedEventArgs2 {
        SourcedRequestedArgs* owner = nullptr;
        SourcedRequestedArgs* self() { return owner; }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
            return self()->QueryInterface(riid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self()->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self()->Release(); }
        HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
            return self()->get_Request(out);
        }
        HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
            return self()->get_Response(out);
        }
        HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
            return self()->put_Response(value);
        }
        HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
            return self()->GetDeferral(out);
        }
        HRESULT STDMETHODCALLTYPE
        get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
            return self()->get_ResourceContext(out);
        }
        HRESULT STDMETHODCALLTYPE
        get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
            *out = self()->m_kind;
            return S_OK;
        }
    } m_second;
};

using Answer = Ref<ICoreWebView2WebResourceResponse>;

struct RequestStep {
    Ref<WebView> webview;
    std::string source;
    UINT wait_ms;
    // The page reads the answer only at the step release-fetches (a body that takes its time to
    // arrive), and the step ends at once: a fetch still pending while the following steps run.
    bool hold = false;
};

// A request goes to the program only when one of its filters covers the address and where the
// request comes from. The older AddWebResourceRequestedFilter sees documents only ("does not
// behave as expected for iframes": learn.microsoft.com, CoreWebView2.AddWebResourceRequestedFilter
// Method); ICoreWebView2_22's filter names the sources it covers: documents (with dedicated
// workers and iframes), shared workers, service workers
// (COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS).
bool filtered(const WebView& webview, const std::string& url, const std::string& source) {
    auto wanted = static_cast<unsigned>(source_kind(source));
    bool cross_origin_frame = source == "frame";
    for (size_t i = 0; i < webview.filters.size(); ++i) {
        std::string prefix = webview.filters[i].substr(0, webview.filters[i].find('*'));
        unsigned kinds = webview.filter_kinds[i];
        bool older = kinds == 0;
        if (older && (cross_origin_frame || wanted != 1))
            continue;
        if (!older && !(kinds & wanted))
            continue;
        if (url.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Raises WebResourceRequested and hands what the program answered to `then`: the response, or
// null with why ("unfiltered": it went on to the network; "pending": no answer in time).
void raise_on_one(const RequestStep& step, Ref<Request> request,
                  std::function<void(Answer, const char*)> then);

// A shared or service worker runs apart from any page, and "its WebResourceRequested will be
// raised for all CoreWebView2s that have appropriate filters added in the corresponding
// CoreWebView2Environment" (WebView2Feedback #2499, the API review of the source kinds): each
// such web view gets the event, one after the other; the first answer is the worker's.
void raise_resource_request(const RequestStep& step, Ref<Request> request,
                            std::function<void(Answer, const char*)> then) {
    if (step.source != "shared-worker" && step.source != "service-worker")
        return raise_on_one(step, std::move(request), std::move(then));
    std::vector<Ref<WebView>> views;
    for (const auto& controller : g_controllers) {
        WebView* view = controller->webview.get();
        if (!view->closed && filtered(*view, request->uri, step.source))
            views.emplace_back(view);
    }
    if (views.empty())
        return raise_on_one(step, std::move(request), std::move(then));
    auto first = std::make_shared<std::pair<Answer, std::string>>();
    auto next = std::make_shared<std::function<void(size_t)>>();
    // Each answer's callback holds the chain; the chain holds itself only weakly.
    std::weak_ptr<std::function<void(size_t)>> chain = next;
    *next = [views, request, step, then, first, chain](size_t i) {
        if (i == views.size())
            return then(first->first, first->second.c_str());
        RequestStep on{views[i], step.source, step.wait_ms, step.hold};
        raise_on_one(on, request,
                     [first, next = chain.lock(), i](Answer answer, const char* outcome) {
                         if (i == 0)
                             *first = {answer, outcome};
                         (*next)(i + 1);
                     });
    };
    (*next)(0);
}

void raise_on_one(const RequestStep& step, Ref<Request> request,
                  std::function<void(Answer, const char*)> then) {
    std::string url = request->uri;
    if (!filtered(*step.webview.get(), url, step.source)) {
        log("\"event\":\"response\",\"url\":" + quote(url) + ",\"unfiltered\":true");
        then(Answer(), "unfiltered");
        return;
    }
    request.get()->AddRef();
    Ref<ResourceRequestedArgs> args(
        new SourcedRequestedArgs(request.get(), source_kind(step.source)), false);
    auto finished = std::make_shared<bool>(false);
    ResourceRequestedArgs* raw = args.get();
    auto fetch = std::make_shared<PendingFetch>();
    fetch->url = url;
    bool hold = step.hold;
    // The answer as it stood at Complete() is what reaches the page, later.
    args->on_complete = [finished, url, raw, then, fetch, hold] {
        if (*finished || fetch->settled)
            return;
        *finished = true;
        if (hold)
            return;
        fetch->settled = true;
        Answer answer(raw->response.get());
        Runtime::get().post([url, answer, then] {
            log_response(url, answer.get(), true);
            then(answer, "answered");
        });
    };
    auto* sender = static_cast<ICoreWebView2*>(step.webview.get());
    step.webview->resource_requested.raise(
        sender, static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    if (hold) {
        if (!args->deferred)
            *finished = true;
        args.get()->AddRef();
        fetch->deliver = [finished, url, raw] {
            if (*finished)
                log_response(url, raw->response.get(), raw->deferred);
            else
                log("\"event\":\"response\",\"url\":" + quote(url) + ",\"pending\":true");
            raw->Release();
        };
        fetch->on_cancel = [raw] { raw->Release(); };
        step.webview->fetches.push_back(fetch);
        then(Answer(), "held");
        return;
    }
    if (!args->deferred) {
        *finished = true;
        log_response(url, args->response.get(), false);
        then(args->response, "answered");
        return;
    }
    // Held open: the step ends when the deferral completes, the wait runs out or Stop() cancels
    // the fetch; the args stay alive with the deferral.
    fetch->on_cancel = [finished, then] {
        if (!*finished) {
            *finished = true;
            then(Answer(), "cancelled");
        }
    };
    step.webview->fetches.push_back(fetch);
    args.get()->AddRef();
    Runtime::get().after(step.wait_ms, [finished, url, raw, then] {
        if (!*finished) {
            *finished = true;
            log("\"event\":\"response\",\"url\":" + quote(url) + ",\"pending\":true");
            then(Answer(), "pending");
        }
        raw->Release();
    });
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string origin_of(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    return url.substr(0, url.find('/', scheme + 3));
}

std::optional<std::string> response_header(ICoreWebView2WebResourceResponse* response,
                                           const std::string& name) {
    auto* ours = static_cast<Response*>(response);
    size_t start = 0;
    const std::string& all = ours->headers;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        start = end + 2;
    }
    return std::nullopt;
}

// The CORS check of the WHATWG Fetch standard ("CORS check"), for a request whose credentials
// mode is not "include" (fetch()'s default, "same-origin", across origins): the response's
// Access-Control-Allow-Origin is "*" or the request's origin.
bool cors_check(ICoreWebView2WebResourceResponse* response, const std::string& origin) {
    auto allowed = response_header(response, "Access-Control-Allow-Origin");
    return allowed && (*allowed == "*" || *allowed == origin);
}

// The header names of `headers` that make a cross-origin request need a preflight: every name
// that is not a CORS-safelisted request-header (Fetch standard, 2.2.2), Content-Type counted
// unless its value is one of the three a form may send. Lower-case and sorted, as the
// preflight's Access-Control-Request-Headers lists them (Fetch standard, 4.8).
std::vector<std::string> cors_unsafe_names(const HeaderPairs& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        std::string n = lower(name);
        if (n == "accept" || n == "accept-language" || n == "content-language" || n == "origin")
            continue;
        if (n == "content-type") {
            std::string essence = lower(value.substr(0, value.find(';')));
            if (essence == "application/x-www-form-urlencoded" ||
                essence == "multipart/form-data" || essence == "text/plain")
                continue;
        }
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a page's fetch() of a filtered address becomes. Across origins with headers of its own,
// a CORS-preflight request (OPTIONS) comes first (Fetch standard, 4.8), and the engine raises
// WebResourceRequested for it as for any other request (WebView2Feedback #1911, #2847). Headers
// that the network stack adds may be missing from the request the event shows (learn.microsoft.com,
// ICoreWebView2WebResourceRequestedEventHandler: "This may not contain any request headers that
// are added by the network stack"): with origin_header "network", Origin is one of them.
// Logs {"event":"fetch"} with what the page's promise does: "ok" with the status, or "failed"
// with why (a failed fetch is what makes the page's script send the call as a message instead).
void page_fetch(const RequestStep& step, Ref<Request> request, const std::string& page,
                bool network_adds_origin, std::function<void()> done) {
    std::string url = request->uri;
    auto finish = [url, page, done](Answer answer, const char* outcome) {
        std::string record = "\"event\":\"fetch\",\"url\":" + quote(url);
        if (!answer)
            record += ",\"failed\":" + quote(outcome);
        else if (!cors_check(answer.get(), page))
            record += ",\"failed\":\"cors\"";
        else
            record += ",\"ok\":true,\"status\":" +
                      std::to_string(static_cast<Response*>(answer.get())->status);
        log(record);
        done();
    };
    auto unsafe = cors_unsafe_names(request->headers);
    if (!network_adds_origin)
        request->headers.emplace_back("Origin", page);
    bool simple_method =
        request->method == "GET" || request->method == "HEAD" || request->method == "POST";
    if (origin_of(url) == page || (simple_method && unsafe.empty())) {
        raise_resource_request(step, request, finish);
        return;
    }
    Ref<Request> preflight(new Request, false);
    preflight->uri = url;
    preflight->method = "OPTIONS";
    std::string names;
    for (const auto& name : unsafe)
        names += (names.empty() ? "" : ",") + name;
    preflight->headers = {{"Access-Control-Request-Method", request->method},
                          {"Access-Control-Request-Headers", names}};
    if (!network_adds_origin)
        preflight->headers.emplace_back("Origin", page);
    raise_resource_request(
        step, preflight,
        [step, request, page, unsafe, finish, url, done](Answer answer, const char* outcome) {
            // A preflight passes with an ok status, the CORS check, and every name of its request
            // listed in Access-Control-Allow-Headers, or "*" there (Fetch standard, 4.8).
            bool passed = false;
            if (answer) {
                int status = static_cast<Response*>(answer.get())->status;
                std::string listed = lower(
                    response_header(answer.get(), "Access-Control-Allow-Headers").value_or(""));
                passed = status >= 200 && status <= 299 && cors_check(answer.get(), page);
                for (const auto& name : unsafe) {
                    if (!passed || listed == "*")
                        break;
                    passed = ("," + listed + ",").find("," + name + ",") != std::string::npos;
                }
            }
            if (!passed) {
                log("\"event\":\"fetch\",\"url\":" + quote(url) +
                    ",\"failed\":" + quote(answer ? "preflight" : outcome));
                done();
                return;
            }
            raise_resource_request(step, request, finish);
        });
}

void run_step(const std::string& verb, const std::string& rest) {
    Runtime& runtime = Runtime::get();
    WebView* webview = g_controller ? g_controller->webview.get() : nullptr;
    auto done = [&runtime] { runtime.step_done(); };
    if (verb == "wait") {
        runtime.after(static_cast<UINT>(std::atoi(rest.c_str())), done);
        return;
    }
    if (verb == "close") {
        if (g_controller)
            PostMessageW(g_controller->parent, WM_CLOSE, 0, 0);
        done();
        return;
    }
    if (verb == "close-first") {
        for (const auto& controller : g_controllers) {
            if (!controller->webview->closed) {
                PostMessageW(controller->parent, WM_CLOSE, 0, 0);
                break;
            }
        }
        done();
        return;
    }
    if (verb == "wait-webviews") {
        // Until <n> web views are open, or the time ends.
        size_t wanted = std::strtoul(rest.c_str(), nullptr, 10);
        auto ends =
            GetTickCount64() + std::strtoul(rest.substr(rest.find(' ') + 1).c_str(), nullptr, 10);
        auto poll = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> self = poll;
        *poll = [wanted, ends, done, self, &runtime] {
            size_t open = 0;
            for (const auto& controller : g_controllers)
                open += controller->webview->closed ? 0 : 1;
            if (open >= wanted || GetTickCount64() > ends) {
                log("\"event\":\"webviews\",\"open\":" + std::to_string(open));
                return done();
            }
            runtime.after(50, [again = self.lock()] { (*again)(); });
        };
        (*poll)();
        return;
    }
    if (verb == "window") {
        log_window(g_controller ? g_controller->parent : nullptr);
        log_web_view_window();
        done();
        return;
    }
    if (verb == "wait-file") {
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
        return;
    }
    if (verb == "wait-script") {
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
        return;
    }
    if (!webview || webview->closed) {
        log("\"event\":\"no-web-view\",\"step\":" + quote(verb));
        done();
        return;
    }
    Ref<WebView> view(webview);
    auto* sender = static_cast<ICoreWebView2*>(webview);
    if (verb == "navigate") {
        webview->start_navigation(rest);
        done();
    } else if (verb == "message") {
        // WebMessageReceived with the sending document's address as its Source, and the text
        // as a string message: TryGetWebMessageAsString succeeds only for one
        // (ICoreWebView2WebMessageReceivedEventArgs).
        size_t space = rest.find(' ');
        Ref<MessageArgs> args(new MessageArgs(rest.substr(0, space), rest.substr(space + 1)),
                              false);
        webview->message_received.raise(
            sender, static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
        done();
    } else if (verb == "new-window") {
        // Handled set TRUE means no window is opened; left unset, the engine would open a popup
        // of its own (ICoreWebView2NewWindowRequestedEventArgs::put_Handled).
        Ref<NewWindowArgs> args(new NewWindowArgs(rest), false);
        webview->new_window_requested.raise(
            sender, static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
        log("\"event\":\"new-window\",\"uri\":" + quote(rest) +
            ",\"handled\":" + (args->handled ? "true" : "false"));
        done();
    } else if (verb == "navigate-response" || verb == "page-response") {
        // "<url>[,<redirect>...] <content type> [attachment]"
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
        UINT64 id = ++webview->navigations;
        if (verb == "navigate-response")
            webview->end_in_flight(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
        for (size_t i = 0; verb == "navigate-response" && i < hops.size(); ++i) {
            if (!webview->ask_navigation(hops[i], id, i > 0 ? TRUE : FALSE)) {
                log("\"event\":\"navigation-response\",\"uri\":" + quote(hops[i]) +
                    ",\"committed\":false,\"source\":" + quote(webview->source));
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
        if (verb == "page-response") {
            respond();
            log("\"event\":\"page-response\",\"uri\":" + quote(final_url) +
                ",\"source\":" + quote(webview->source));
            done();
            return;
        }
        webview->in_flight = {id, true};
        // What the engine does with the response by itself: an attachment, or a type it does not
        // show, becomes a download and is not committed; the page stays and the navigation ends
        // with net::ERR_ABORTED (chromium/recording.json, "attachment", "octet-stream", "zip"),
        // which WebView2 reports, beside DownloadStarting, as IsSuccess FALSE with
        // CONNECTION_ABORTED (WebView2Feedback #2163, #5172). No source orders DownloadStarting
        // and NavigationCompleted (in the recording the network stack ends the request before
        // the download begins): DownloadStarting comes first by default, and the setting
        // "download-order completed-first" plays the other order.
        std::string essence = type.substr(0, type.find(';'));
        bool downloads = attachment ||
                         lstrcmpiA(essence.c_str(), "application/octet-stream") == 0 ||
                         lstrcmpiA(essence.c_str(), "application/zip") == 0;
        bool completed_first = runtime.setting("download-order") == "completed-first";
        auto committed = std::make_shared<bool>(false);
        auto handle = [view, id, final_url, downloads, completed_first, committed] {
            if (!view->in_flight.active || view->in_flight.id != id)
                return;
            view->in_flight.active = false;
            if (!downloads) {
                *committed = true;
                view->show(final_url);
                view->loading(id, FALSE);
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
            log("\"event\":\"navigation-response\",\"uri\":" + quote(final_url) +
                ",\"committed\":" + (*committed ? "true" : "false") +
                ",\"source\":" + quote(view->source));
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
    } else if (verb == "navigation-failed") {
        // "navigation-failed <web error status> <url>": the navigation to <url> ends without
        // a document, as the engine reports a connection that failed.
        size_t space = rest.find(' ');
        auto status =
            static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(std::atoi(rest.substr(0, space).c_str()));
        webview->source = rest.substr(space + 1);
        webview->raise_source_changed(TRUE);
        // The engine's error page is the document such a navigation commits
        // (ICoreWebView2ContentLoadingEventArgs::get_IsErrorPage).
        UINT64 id = ++webview->navigations;
        webview->loading(id, TRUE);
        Ref<NavigationCompletedArgs> args(new NavigationCompletedArgs(status, id), false);
        webview->navigation_completed.raise(
            sender, static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
        log("\"event\":\"navigation-failed\",\"uri\":" + quote(webview->source));
        done();
    } else if (verb == "process-failed") {
        process_failed(view, rest, done);
    } else if (verb == "same-document") {
        webview->source = rest;
        webview->raise_source_changed(FALSE);
        done();
    } else if (verb == "dpi-change") {
        change_dpi(static_cast<UINT>(std::atoi(rest.c_str())));
        done();
    } else if (verb == "request") {
        Json json = Json::parse(rest);
        Ref<Request> request(new Request, false);
        request->uri = json.get("url");
        request->method = json.get("method", "GET");
        request->headers = header_list(json.maps["headers"]);
        request->body = json.get("body");
        if (int repeat = std::atoi(json.get("body_repeat", "0").c_str()); repeat > 0) {
            std::string unit = request->body;
            request->body.clear();
            for (int i = 0; i < repeat; ++i)
                request->body += unit;
        }
        request->has_body = json.get("no_body") != "true";
        RequestStep step{Ref<WebView>(webview), json.get("source", "document"),
                         static_cast<UINT>(std::atoi(json.get("wait_ms", "5000").c_str())),
                         json.get("hold") == "true"};
        if (json.get("page").empty()) {
            raise_resource_request(step, request, [done](Answer, const char*) { done(); });
            return;
        }
        page_fetch(step, request, json.get("page"), json.get("origin_header") == "network", done);
    } else if (verb == "release-fetches") {
        auto held = std::exchange(webview->fetches, {});
        for (auto& fetch : held) {
            if (fetch->settled)
                continue;
            fetch->settled = true;
            if (fetch->deliver)
                fetch->deliver();
            else
                webview->fetches.push_back(fetch);
        }
        done();
    } else if (verb == "source") {
        log("\"event\":\"source\",\"uri\":" + quote(webview->source));
        done();
    } else if (verb == "download") {
        // DownloadStarting, which may cancel the download; then the operation's StateChanged for
        // each state, an interrupted download saying through CanResume whether it can go on
        // (ICoreWebView2DownloadStartingEventArgs, ICoreWebView2DownloadOperation).
        Json json = Json::parse(rest);
        Ref<Download> download(new Download(json.get("url"), json.get("path")), false);
        Ref<DownloadStartingArgs> args(new DownloadStartingArgs(download.get()), false);
        webview->download_starting.raise(
            sender, static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
        log("\"event\":\"download-starting\",\"url\":" + quote(download->uri) +
            ",\"cancelled\":" + (args->cancel ? "true" : "false"));
        if (args->cancel) {
            done();
            return;
        }
        for (const auto& state : json.arrays["states"]) {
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
            download->state_changed.raise(
                static_cast<ICoreWebView2DownloadOperation*>(download.get()),
                static_cast<IUnknown*>(nullptr));
        }
        done();
    } else {
        log("\"event\":\"unknown-step\",\"step\":" + quote(verb));
        done();
    }
}

// The runtime, its steps and the watch on the program's message boxes, from the first call the
// program makes into the loader on.
Runtime& attach_to_program() {
    Runtime& runtime = Runtime::get();
    runtime.run_step = run_step;
    static HHOOK hook = SetWindowsHookExW(WH_CBT, watch_dialogs, nullptr, GetCurrentThreadId());
    (void)hook;
    return runtime;
}

}  // namespace
}  // namespace standin

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace standin;
    Runtime& runtime = attach_to_program();
    log("\"call\":\"CreateCoreWebView2EnvironmentWithOptions\",\"user_data_folder\":" +
        quote(narrow(user_data_folder)) + ",\"browser_folder\":" + quote(narrow(browser_folder)) +
        ",\"folder_held\":" + (runtime.folder_held_by_failed_browser ? "true" : "false") +
        ",\"ms\":" + milliseconds());
    if (!handler)
        return E_POINTER;
    // The loader finds no runtime before it starts anything: the error is its return value, and
    // the handler is never called (CreateCoreWebView2EnvironmentWithOptions, its table of
    // errors: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Could not find Edge installation").
    if (!runtime.setting("no-runtime").empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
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
