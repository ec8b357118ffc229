#include "runtime.hpp"

// After windows.h, whose types it uses.
#include <bcrypt.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/text.hpp"

namespace standin {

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

std::string quote(const std::string& text) {
    return qm::js_string_literal(text);
}

std::string hex(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
}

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

std::string milliseconds() {
    return std::to_string(GetTickCount64());
}

namespace {

constexpr UINT kRun = WM_APP + 0x51;

// The scenario's lines that set how the runtime behaves rather than play a step.
constexpr std::string_view kSettingVerbs[] = {
    "environment-fail", "controller-fail",  "controller-hang",   "no-runtime",
    "runtime-version",  "answer",           "script-delay",      "script-fail",
    "no-webview22",     "response-fail",    "response-order",    "download-order",
    "beforeunload",     "previous-browser", "preflight-pending", "body-dropped-after-preflight"};

bool is_setting(std::string_view verb) {
    return std::find(std::begin(kSettingVerbs), std::end(kSettingVerbs), verb) !=
           std::end(kSettingVerbs);
}

}  // namespace

void Runtime::log(const std::string& fields) {
    if (!m_log)
        return;
    // Every call the program makes is logged: one made from another thread is marked, and the
    // tests find none. "The WebView2 must be created on a UI thread that uses a message pump.
    // All callbacks occur on that thread, and requests into the WebView2 must be done on that
    // thread." (learn.microsoft.com, Threading model for WebView2 apps)
    std::fprintf(m_log, "{%s%s}\n", fields.c_str(), off_thread() ? ",\"wrong_thread\":true" : "");
    std::fflush(m_log);
}

void Runtime::post(std::function<void()> task) {
    m_tasks.push_back(std::move(task));
    PostMessageW(m_window, kRun, 0, 0);
}

void Runtime::after(UINT ms, std::function<void()> task) {
    UINT_PTR id = ++m_next_timer;
    m_timers[id] = std::move(task);
    SetTimer(m_window, id, ms, nullptr);
}

Runtime::Runtime() {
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
                if (is_setting(verb))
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
    if (auto it = m_settings.find("beforeunload"); it != m_settings.end()) {
        for (size_t start = 0; start < it->second.size();) {
            size_t comma = std::min(it->second.find(',', start), it->second.size());
            beforeunload_answers.push_back(it->second.substr(start, comma - start));
            start = comma + 1;
        }
    }
    read_lifecycle_settings();

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuillmateWebView2StandIn";
    RegisterClassW(&window_class);
    m_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
}

LRESULT CALLBACK Runtime::window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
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
    KillTimer(window, wparam);
    auto it = self.m_timers.find(wparam);
    if (it != self.m_timers.end()) {
        auto task = std::move(it->second);
        self.m_timers.erase(it);
        task();
    }
    return 0;
}

void Runtime::read_lifecycle_settings() {
    std::string fail = setting("controller-fail");
    if (size_t first = fail.find(' '); first != std::string::npos) {
        if (size_t second = fail.find(' ', first + 1); second != std::string::npos)
            controller_failure =
                static_cast<HRESULT>(std::strtoul(fail.c_str() + second + 1, nullptr, 0));
    }
    controller_hangs_left = std::atoi(setting("controller-hang").c_str());
}

void Runtime::next_step() {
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

void log(const std::string& fields) {
    Runtime::get().log(fields);
}

std::string during_event() {
    return Runtime::get().raising > 0 ? "true" : "false";
}

}  // namespace standin
