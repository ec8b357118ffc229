// Backend on Win32 and WebView2: one top-level window per NativeWindow, its client area filled
// by one WebView2 controller. Custom schemes are served as http://<scheme>.localhost through
// web-resource requests, which WebView2 treats as a secure, CORS-capable origin.
#include "shell/webview2/sdk.hpp"
// The shell headers need the types of windows.h first.
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/http_status.hpp"
#include "base/text.hpp"
#include "shell/backend.hpp"
#include "shell/webview2/handler.hpp"

namespace qm::shell {
namespace {

using wv2::ComPtr;
using wv2::make_handler;
using wv2::query;

constexpr wchar_t kWindowClass[] = L"QuillmateWindow";
constexpr wchar_t kTaskClass[] = L"QuillmateTasks";
constexpr UINT kRunTasks = WM_APP + 1;
// Creating the environment and the controller starts browser processes; a machine under load
// takes seconds, never minutes. Past this the window is given up rather than hanging the start.
constexpr DWORD kSetupTimeoutMs = 60000;
constexpr UINT kDefaultDpi = USER_DEFAULT_SCREEN_DPI;

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string narrow(const wchar_t* text) {
    if (!text)
        return {};
    return utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
}

struct CoTaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
using CoTaskString = std::unique_ptr<wchar_t, CoTaskFree>;

// The SDK hands out strings the caller frees with CoTaskMemFree.
std::string take(LPWSTR text) {
    CoTaskString owned(text);
    return narrow(owned.get());
}

std::string hresult_text(HRESULT hr) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(buffer) : "";
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
    return text.empty() ? code : text + " (" + code + ")";
}

struct ModuleFree {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

struct IconFree {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconFree>;

struct BitmapFree {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapFree>;

struct DcRelease {
    void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcRelease>;

// A colour icon from straight RGBA rows; Windows wants BGRA with the same straight alpha.
Icon make_icon(const WindowIcon& source) {
    if (source.width == 0 || source.height == 0 ||
        source.rgba.size() != size_t{source.width} * source.height * 4)
        return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(source.width);
    header.bV5Height = -static_cast<LONG>(source.height);  // top-down rows, as given
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    ScreenDc dc(GetDC(nullptr));
    Bitmap color(CreateDIBSection(dc.get(), reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                  &bits, nullptr, 0));
    if (!color || !bits)
        return nullptr;
    auto* out = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i < source.rgba.size(); i += 4) {
        out[i + 0] = source.rgba[i + 2];
        out[i + 1] = source.rgba[i + 1];
        out[i + 2] = source.rgba[i + 0];
        out[i + 3] = source.rgba[i + 3];
    }
    // With an alpha channel the mask is ignored, but CreateIconIndirect requires one.
    Bitmap mask(CreateBitmap(static_cast<int>(source.width), static_cast<int>(source.height), 1, 1,
                             nullptr));
    if (!mask)
        return nullptr;
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color.get();
    info.hbmMask = mask.get();
    return Icon(CreateIconIndirect(&info));
}

// The message channel, first of the scripts: window.ipc.postMessage(text), frozen so that a page
// cannot swap it. The engine's postMessage is taken before any page script runs, so a page that
// replaces chrome.webview.postMessage later does not see the bridge's traffic.
constexpr const char* kChannelScript = R"js(
(function () {
  var webview = window.chrome && window.chrome.webview;
  var post = webview ? webview.postMessage.bind(webview) : function (message) {
    window.chrome.webview.postMessage(message);
  };
  Object.defineProperty(window, "ipc", {
    value: Object.freeze({ postMessage: function (message) { post(message); } }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";

// WebView2 runs document-creation scripts in every frame; the shell's scripts belong to the top
// frame only, as the interface promises.
std::string top_frame_only(const std::string& script) {
    return "if (window === window.top) {\n" + script + "\n}\n";
}

class WebView2Backend;

// What outlives a window: the engine's event handlers hold a weak reference to it, so an event
// or a reply that arrives after the window closed does nothing.
struct ViewState : std::enable_shared_from_this<ViewState> {
    WindowConfig config;
    WebviewSetup setup;
    BackendCallbacks callbacks;
    WebView2Backend* backend = nullptr;
    HWND window = nullptr;
    Icon icon;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
    // Downloads in flight, kept so that their state events keep coming.
    std::vector<ComPtr<ICoreWebView2DownloadOperation>> downloads;
    // Scheme requests left unanswered on purpose (a bridge call with a wrong key), open until
    // the web view goes.
    std::deque<std::pair<ComPtr<ICoreWebView2WebResourceRequestedEventArgs>,
                         ComPtr<ICoreWebView2Deferral>>>
        unanswered;
    bool destroyed = false;

    ViewState() = default;
    ViewState(const ViewState&) = delete;
    ViewState& operator=(const ViewState&) = delete;
    ~ViewState() {
        release_web_view();
        if (window && IsWindow(window)) {
            // A window whose set-up failed half-way: it never reached anyone.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
    }

    void release_web_view() {
        downloads.clear();
        if (controller)
            controller->Close();
        unanswered.clear();
        webview.Reset();
        controller.Reset();
        environment.Reset();
    }

    void fit_web_view() const {
        if (!controller || !window)
            return;
        RECT bounds{};
        GetClientRect(window, &bounds);
        controller->put_Bounds(bounds);
    }
};

// A scheme request waiting for its answer. The answer may come from any thread; the engine's
// objects are touched only on the loop thread.
struct PendingResponse {
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
    std::weak_ptr<ViewState> view;
    bool answered = false;

    void deliver(SchemeResponse response) {
        if (answered)
            return;
        answered = true;
        auto state = view.lock();
        if (state && !state->destroyed && state->environment) {
            ComPtr<IStream> body;
            body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                          static_cast<UINT>(response.body.size())));
            std::string headers;
            for (const auto& [name, value] : response.headers) {
                if (!headers.empty())
                    headers += "\r\n";
                headers += name + ": " + value;
            }
            auto wide_headers = utf8_to_utf16(headers);
            auto wide_reason = utf8_to_utf16(http_reason_phrase(response.status));
            ComPtr<ICoreWebView2WebResourceResponse> reply;
            if (body && wide_headers && wide_reason &&
                SUCCEEDED(state->environment->CreateWebResourceResponse(
                    body.Get(), response.status, wide(*wide_reason), wide(*wide_headers),
                    reply.GetAddressOf()))) {
                args->put_Response(reply.Get());
            }
        }
        deferral->Complete();
    }

    // Leaves the request open until the web view goes, as the other backends do: the page gets
    // neither a reply nor a network error. Of too many, the oldest is closed with a bare 500,
    // which the page cannot read (it is always of another origin).
    void hold_open() {
        static constexpr size_t kMaxUnanswered = 64;
        answered = true;
        auto state = view.lock();
        if (!state || state->destroyed) {
            deferral->Complete();
            return;
        }
        if (state->unanswered.size() == kMaxUnanswered) {
            auto [old_args, old_deferral] = std::move(state->unanswered.front());
            state->unanswered.pop_front();
            PendingResponse{old_args, old_deferral, view, false}.deliver(
                SchemeResponse{500, {}, {}});
        }
        state->unanswered.emplace_back(args, deferral);
    }
};

std::string read_stream(IStream* stream) {
    std::string out;
    if (!stream)
        return out;
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[16384];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
        if (FAILED(hr) || got == 0)
            break;
        out.append(buffer, got);
        if (hr != S_OK)
            break;
    }
    return out;
}

Headers read_headers(ICoreWebView2WebResourceRequest* request) {
    Headers out;
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (FAILED(request->get_Headers(headers.GetAddressOf())) || !headers ||
        FAILED(headers->GetIterator(it.GetAddressOf())) || !it)
        return out;
    BOOL has_current = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&has_current)) && has_current) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
            out[take(name)] = take(value);
        BOOL has_next = FALSE;
        if (FAILED(it->MoveNext(&has_next)) || !has_next)
            break;
    }
    return out;
}

class WebView2NativeWindow : public NativeWindow {
public:
    explicit WebView2NativeWindow(std::shared_ptr<ViewState> state) : m_state(std::move(state)) {}
    ~WebView2NativeWindow() override {
        if (!m_state->destroyed && m_state->window)
            DestroyWindow(m_state->window);
    }

protected:
    Result<void> navigate_impl(const std::string& url) override {
        if (m_state->destroyed || !m_state->webview)
            return fail("window not found");
        auto target = utf8_to_utf16(url);
        if (!target)
            return std::unexpected(target.error());
        if (HRESULT hr = m_state->webview->Navigate(wide(*target)); FAILED(hr))
            return fail("could not navigate to " + url + ": " + hresult_text(hr));
        return {};
    }
    void eval_impl(const std::string& script) override {
        if (m_state->destroyed || !m_state->webview)
            return;
        auto source = utf8_to_utf16(script);
        if (!source)
            return;
        auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler,
            [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
        m_state->webview->ExecuteScript(wide(*source), done.Get());
    }
    std::string current_url_impl() const override {
        if (m_state->destroyed || !m_state->webview)
            return {};
        LPWSTR source = nullptr;
        if (FAILED(m_state->webview->get_Source(&source)))
            return {};
        return take(source);
    }
    void close_impl() override {
        // Posted: a page's close request arrives inside an engine callback, and the controller
        // must not be torn down under it.
        if (!m_state->destroyed)
            PostMessageW(m_state->window, WM_CLOSE, 0, 0);
    }
    void minimize_impl() override {
        if (!m_state->destroyed)
            ShowWindow(m_state->window, SW_MINIMIZE);
    }
    void start_dragging_impl() override {
        if (m_state->destroyed)
            return;
        // A system move under the pointer, as if the caption had been pressed. The press
        // happened in the engine's child window, which holds the capture.
        POINT cursor{};
        GetCursorPos(&cursor);
        ReleaseCapture();
        PostMessageW(m_state->window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
    }
    void toggle_maximize_impl() override {
        if (m_state->destroyed || !is_resizable_impl())
            return;
        ShowWindow(m_state->window, IsZoomed(m_state->window) ? SW_RESTORE : SW_MAXIMIZE);
    }
    bool is_resizable_impl() const override {
        return !m_state->destroyed &&
               (GetWindowLongPtrW(m_state->window, GWL_STYLE) & WS_THICKFRAME) != 0;
    }
    bool is_maximized_impl() const override {
        return !m_state->destroyed && IsZoomed(m_state->window);
    }
    bool is_minimized_impl() const override {
        return !m_state->destroyed && IsIconic(m_state->window);
    }
    std::string title_impl() const override {
        if (m_state->destroyed)
            return {};
        int length = GetWindowTextLengthW(m_state->window);
        std::u16string title(static_cast<size_t>(length) + 1, u'\0');
        int got =
            GetWindowTextW(m_state->window, reinterpret_cast<wchar_t*>(title.data()), length + 1);
        title.resize(static_cast<size_t>(got > 0 ? got : 0));
        return utf16_to_utf8(title);
    }

private:
    std::shared_ptr<ViewState> m_state;
};

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The result slot of an asynchronous engine call; shared with its handler, which may fire after
// a timed-out wait has returned.
template <class T>
struct Completion {
    bool done = false;
    HRESULT result = E_PENDING;
    ComPtr<T> value;
};

class WebView2Backend : public Backend {
public:
    WebView2Backend(HINSTANCE instance, bool com_initialized)
        : m_instance(instance), m_com_initialized(com_initialized) {}
    ~WebView2Backend() override {
        if (m_task_window)
            DestroyWindow(m_task_window);
        m_environment.Reset();
        m_loader.reset();
        if (m_com_initialized)
            CoUninitialize();
    }

    Result<void> initialize();
    void run_tasks();
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

protected:
    int run_impl(std::function<void()> on_ready) override {
        m_loop_thread = std::this_thread::get_id();
        post_impl(std::move(on_ready));
        MSG message;
        for (;;) {
            BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0 || got == -1)
                break;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(m_tasks_mutex);
            m_loop_ended = true;
            left.swap(m_tasks);
        }
        // Closures that never ran are freed here, on the thread that owns what they hold.
        left.clear();
        return m_code;
    }

    bool quit_impl(int code) override {
        return post_impl([this, code] {
            if (!m_quitting) {
                m_quitting = true;
                m_code = code;
                PostQuitMessage(code);
            }
        });
    }

    bool post_impl(std::function<void()> task) override {
        std::lock_guard lock(m_tasks_mutex);
        if (m_loop_ended || !m_task_window)
            return false;
        m_tasks.push_back(std::move(task));
        // One wake-up per batch: a thread's message queue is bounded, the task queue is not.
        if (!m_wake_pending) {
            if (!PostMessageW(m_task_window, kRunTasks, 0, 0)) {
                m_tasks.pop_back();
                return false;
            }
            m_wake_pending = true;
        }
        return true;
    }

    bool on_loop_thread_impl() const override {
        return std::this_thread::get_id() == m_loop_thread;
    }

    SchemeUrlForm scheme_url_form_impl() const override { return SchemeUrlForm::http_localhost; }

    Result<std::unique_ptr<NativeWindow>> create_window_impl(const WindowConfig& config,
                                                             WebviewSetup setup,
                                                             BackendCallbacks callbacks) override;

private:
    Result<ComPtr<ICoreWebView2Environment>> environment(const std::string& folder_name);
    Result<void> wait_for(const std::function<bool()>& done, const std::string& what);
    Result<void> set_up_web_view(const std::shared_ptr<ViewState>& state);
    void place_window(const ViewState& state) const;
    void on_web_resource_requested(const std::shared_ptr<ViewState>& state,
                                   ICoreWebView2WebResourceRequestedEventArgs* args);

    HINSTANCE m_instance;
    bool m_com_initialized;
    std::thread::id m_loop_thread = std::this_thread::get_id();
    HWND m_task_window = nullptr;

    std::mutex m_tasks_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_wake_pending = false;
    bool m_loop_ended = false;

    int m_code = 0;
    bool m_quitting = false;
    // Engine set-up waits in a nested loop; posted tasks wait for it to finish, so that no
    // task sees a half-made window.
    int m_setup_depth = 0;
    bool m_tasks_deferred = false;

    Module m_loader;
    CreateEnvironment m_create_environment = nullptr;
    std::u16string m_environment_folder;
    ComPtr<ICoreWebView2Environment> m_environment;
};

Result<void> WebView2Backend::initialize() {
    WNDCLASSEXW task_class{};
    task_class.cbSize = sizeof task_class;
    task_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam) -> LRESULT {
        if (message == kRunTasks) {
            auto* self =
                reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self)
                self->run_tasks();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    };
    task_class.hInstance = m_instance;
    task_class.lpszClassName = kTaskClass;
    if (!RegisterClassExW(&task_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("could not register the task window class: " +
                    hresult_text(HRESULT_FROM_WIN32(GetLastError())));

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = m_instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    // The program's resource icon, when the executable has one.
    window_class.hIcon = LoadIconW(m_instance, MAKEINTRESOURCEW(1));
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("could not register the window class: " +
                    hresult_text(HRESULT_FROM_WIN32(GetLastError())));

    m_task_window = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    m_instance, nullptr);
    if (!m_task_window)
        return fail("could not create the task window: " +
                    hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    SetWindowLongPtrW(m_task_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return {};
}

void WebView2Backend::run_tasks() {
    if (m_setup_depth > 0) {
        m_tasks_deferred = true;
        return;
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_tasks_mutex);
        batch.swap(m_tasks);
        m_wake_pending = false;
    }
    for (auto& task : batch) {
        if (task)
            task();
    }
}

LRESULT CALLBACK WebView2Backend::window_proc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Held for the whole message: the window-destroyed callback may drop the last owner.
    auto* raw = reinterpret_cast<ViewState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    std::shared_ptr<ViewState> state = raw ? raw->weak_from_this().lock() : nullptr;
    if (!state)
        return DefWindowProcW(window, message, wparam, lparam);

    switch (message) {
        case WM_SIZE:
            state->fit_web_view();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            if (state->controller)
                state->controller->NotifyParentWindowPositionChanged();
            break;
        case WM_SETFOCUS:
            if (state->controller)
                state->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            break;
        case WM_GETMINMAXINFO:
            if (state->config.min_width > 0 || state->config.min_height > 0) {
                // The minimum is of the inner size in logical pixels; Windows wants the outer
                // size in physical pixels.
                UINT dpi = GetDpiForWindow(window);
                RECT frame{0, 0, MulDiv(state->config.min_width, dpi, kDefaultDpi),
                           MulDiv(state->config.min_height, dpi, kDefaultDpi)};
                AdjustWindowRectExForDpi(
                    &frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                    static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                limits->ptMinTrackSize.x = frame.right - frame.left;
                limits->ptMinTrackSize.y = frame.bottom - frame.top;
                return 0;
            }
            break;
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: take the size Windows suggests, which keeps
            // the logical size.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            state->destroyed = true;
            state->release_web_view();
            if (state->callbacks.on_window_destroyed)
                state->callbacks.on_window_destroyed(state->config.label);
            return 0;
        case WM_NCDESTROY:
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            state->window = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Result<void> WebView2Backend::wait_for(const std::function<bool()>& done, const std::string& what) {
    ++m_setup_depth;
    const ULONGLONG deadline = GetTickCount64() + kSetupTimeoutMs;
    bool quit = false;
    int quit_code = 0;
    bool timed_out = false;
    while (!done()) {
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quit_code = static_cast<int>(message.wParam);
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
    if (--m_setup_depth == 0 && m_tasks_deferred) {
        m_tasks_deferred = false;
        PostMessageW(m_task_window, kRunTasks, 0, 0);
    }
    if (quit) {
        // The quit belongs to the outer loop.
        PostQuitMessage(quit_code);
        return fail("the event loop ended while " + what);
    }
    if (timed_out)
        return fail("timed out while " + what);
    return {};
}

Result<ComPtr<ICoreWebView2Environment>> WebView2Backend::environment(
    const std::string& folder_name) {
    // 1. The user data folder: %LOCALAPPDATA%\<name>, where the engine keeps cookies, storage
    // and caches.
    PWSTR local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    CoTaskString local_owned(local);
    if (FAILED(hr))
        return fail("could not find the local application data folder: " + hresult_text(hr));
    auto name = utf8_to_utf16(folder_name.empty() ? "app" : folder_name);
    if (!name)
        return std::unexpected(name.error());
    std::u16string folder =
        reinterpret_cast<const char16_t*>(local) + std::u16string(u"\\") + *name;
    if (m_environment && folder == m_environment_folder)
        return m_environment;

    // 2. The loader, beside the program. It is loaded at run time because its static form is
    // built for MSVC's linker only.
    if (!m_create_environment) {
        std::u16string path(MAX_PATH, u'\0');
        for (;;) {
            DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()),
                                         static_cast<DWORD>(path.size()));
            if (n == 0)
                return fail("could not read the executable path");
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        path.resize(path.find_last_of(u"\\/") + 1);
        path += u"WebView2Loader.dll";
        Module loader(LoadLibraryExW(wide(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!loader)
            return fail("could not load " + utf16_to_utf8(path) + ": " +
                        hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        FARPROC entry = GetProcAddress(loader.get(), "CreateCoreWebView2EnvironmentWithOptions");
        if (!entry)
            return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
        m_create_environment = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(entry));
        m_loader = std::move(loader);
    }

    // 3. The environment; a machine without the WebView2 runtime fails here.
    auto completion = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [completion](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
            completion->done = true;
            completion->result = result;
            completion->value = created;
            return S_OK;
        });
    hr = m_create_environment(nullptr, wide(folder), nullptr, handler.Get());
    if (SUCCEEDED(hr)) {
        if (auto waited = wait_for([completion] { return completion->done; },
                                   "creating the WebView2 environment");
            !waited)
            return std::unexpected(waited.error());
        hr = completion->result;
    }
    if (FAILED(hr) || !completion->value) {
        std::string text = "could not create the WebView2 environment: " + hresult_text(hr);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            text += "; is the WebView2 runtime installed?";
        return fail(text);
    }
    m_environment = completion->value;
    m_environment_folder = std::move(folder);
    return m_environment;
}

void WebView2Backend::place_window(const ViewState& state) const {
    // The inner size is in logical pixels: scale by the DPI of the monitor the window is on,
    // then add the frame at that DPI.
    HWND window = state.window;
    UINT dpi = GetDpiForWindow(window);
    if (dpi == 0)
        dpi = kDefaultDpi;
    RECT frame{0, 0, MulDiv(state.config.width, dpi, kDefaultDpi),
               MulDiv(state.config.height, dpi, kDefaultDpi)};
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)),
                             FALSE, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)),
                             dpi);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = 0, y = 0;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (state.config.centered == Centered::yes &&
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        x = work.left + ((work.right - work.left) - width) / 2;
        y = work.top + ((work.bottom - work.top) - height) / 2;
        // A window larger than the screen keeps its title bar reachable.
        if (x < work.left)
            x = work.left;
        if (y < work.top)
            y = work.top;
    } else {
        flags |= SWP_NOMOVE;
    }
    SetWindowPos(window, nullptr, x, y, width, height, flags);
}

void WebView2Backend::on_web_resource_requested(const std::shared_ptr<ViewState>& state,
                                                ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.GetAddressOf())) || !request)
        return;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri)))
        return;
    SchemeRequest req;
    req.url = take(uri);
    const std::function<void(SchemeRequest, SchemeResponder)>* handler = nullptr;
    for (const auto& [scheme, scheme_handler] : state->setup.schemes) {
        std::string prefix = scheme_origin(scheme) + "/";
        if (req.url.size() >= prefix.size() && iequals(req.url.substr(0, prefix.size()), prefix)) {
            handler = &scheme_handler;
            break;
        }
    }
    if (!handler)
        return;
    LPWSTR method = nullptr;
    req.method = SUCCEEDED(request->get_Method(&method)) ? take(method) : "GET";
    req.headers = read_headers(request.Get());
    ComPtr<IStream> content;
    if (SUCCEEDED(request->get_Content(content.GetAddressOf())))
        req.body = read_stream(content.Get());

    ComPtr<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.GetAddressOf())) || !deferral)
        return;
    // The last owner may be a worker thread; the engine's objects are released on the loop.
    // A request nobody answered is held open rather than let fall through to the network, where
    // *.localhost would reach whatever listens on this machine.
    WebView2Backend* backend = this;
    auto pending = std::shared_ptr<PendingResponse>(
        new PendingResponse{args, deferral, state, false}, [backend](PendingResponse* p) {
            auto finish = [p] {
                if (!p->answered)
                    p->hold_open();
                delete p;
            };
            if (backend->on_loop_thread()) {
                finish();
            } else if (!backend->post(finish)) {
                // The loop is gone and the process with it: the engine's objects stay as they are.
            }
        });
    SchemeResponder respond = [pending, backend](SchemeResponse response) {
        if (backend->on_loop_thread()) {
            pending->deliver(std::move(response));
        } else {
            backend->post([pending, response = std::move(response)]() mutable {
                pending->deliver(std::move(response));
            });
        }
    };
    (*handler)(std::move(req), std::move(respond));
}

Result<void> WebView2Backend::set_up_web_view(const std::shared_ptr<ViewState>& state) {
    ICoreWebView2* webview = state->webview.Get();
    std::weak_ptr<ViewState> weak = state;
    EventRegistrationToken token{};

    // No native drop handler is installed, whatever the window's file-drop setting: the web
    // view keeps accepting drops from outside (AllowExternalDrop stays at its default), so a
    // file dragged in from Explorer reaches the page as ordinary HTML5 drag-and-drop events.
    // Turning that property off would block every drop from outside the web view.

    // Custom schemes.
    for (const auto& [scheme, handler] : state->setup.schemes) {
        auto filter = utf8_to_utf16(scheme_origin(scheme) + "/*");
        if (!filter)
            return std::unexpected(filter.error());
        HRESULT hr = webview->AddWebResourceRequestedFilter(wide(*filter),
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(hr))
            return fail("could not register the scheme " + scheme + ": " + hresult_text(hr));
    }
    webview->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this, weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (auto state = weak.lock(); state && !state->destroyed)
                    on_web_resource_requested(state, args);
                return S_OK;
            })
            .Get(),
        &token);

    // Scripts at document creation, the channel first.
    std::vector<std::string> scripts{kChannelScript};
    scripts.insert(scripts.end(), state->setup.init_scripts.begin(),
                   state->setup.init_scripts.end());
    auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
    for (const auto& script : scripts) {
        auto source = utf8_to_utf16(top_frame_only(script));
        if (!source)
            return std::unexpected(source.error());
        HRESULT hr = webview->AddScriptToExecuteOnDocumentCreated(wide(*source), added.Get());
        if (FAILED(hr))
            return fail("could not add a document script: " + hresult_text(hr));
    }

    // The host message channel; the sender is named by the document that posted.
    webview->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                auto state = weak.lock();
                if (!state || state->destroyed || !state->setup.on_message)
                    return S_OK;
                LPWSTR text = nullptr;
                // Only strings, as window.ipc.postMessage promises; anything else is dropped.
                if (FAILED(args->TryGetWebMessageAsString(&text)))
                    return S_OK;
                std::string message = take(text);
                LPWSTR source = nullptr;
                std::string page = SUCCEEDED(args->get_Source(&source)) ? take(source) : "";
                state->setup.on_message(std::move(message), std::move(page));
                return S_OK;
            })
            .Get(),
        &token);

    // Navigations of the top document, and new-window requests, through the filter.
    webview->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                auto state = weak.lock();
                if (!state || state->destroyed || !state->config.on_navigation)
                    return S_OK;
                LPWSTR uri = nullptr;
                if (FAILED(args->get_Uri(&uri)))
                    return S_OK;
                if (state->config.on_navigation(take(uri)) == NavigationDecision::cancel)
                    args->put_Cancel(TRUE);
                return S_OK;
            })
            .Get(),
        &token);
    webview->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // The shell has one window per web view: an allowed request opens in this one.
                args->put_Handled(TRUE);
                auto state = weak.lock();
                if (!state || state->destroyed)
                    return S_OK;
                LPWSTR uri = nullptr;
                if (FAILED(args->get_Uri(&uri)))
                    return S_OK;
                std::string url = take(uri);
                if (state->config.on_navigation &&
                    state->config.on_navigation(url) != NavigationDecision::allow)
                    return S_OK;
                if (auto target = utf8_to_utf16(url))
                    state->webview->Navigate(wide(*target));
                return S_OK;
            })
            .Get(),
        &token);

    // Downloads: asked when they start, told when they end.
    if (auto webview4 = query<ICoreWebView2_4>(state->webview, IID_ICoreWebView2_4)) {
        webview4->add_DownloadStarting(
            make_handler<ICoreWebView2DownloadStartingEventHandler>(
                IID_ICoreWebView2DownloadStartingEventHandler,
                [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    auto state = weak.lock();
                    if (!state || state->destroyed)
                        return S_OK;
                    ComPtr<ICoreWebView2DownloadOperation> operation;
                    if (FAILED(args->get_DownloadOperation(operation.GetAddressOf())) || !operation)
                        return S_OK;
                    LPWSTR uri = nullptr;
                    std::string url = SUCCEEDED(operation->get_Uri(&uri)) ? take(uri) : "";
                    if (state->config.on_download) {
                        DownloadEvent requested;
                        requested.kind = DownloadEvent::Kind::requested;
                        requested.url = url;
                        if (!state->config.on_download(requested)) {
                            args->put_Cancel(TRUE);
                            return S_OK;
                        }
                    }
                    // The engine's default path stands: the user's download folder.
                    EventRegistrationToken changed{};
                    operation->add_StateChanged(
                        make_handler<ICoreWebView2StateChangedEventHandler>(
                            IID_ICoreWebView2StateChangedEventHandler,
                            [weak, url](ICoreWebView2DownloadOperation* sender, IUnknown*) {
                                auto state = weak.lock();
                                if (!state)
                                    return S_OK;
                                COREWEBVIEW2_DOWNLOAD_STATE now{};
                                if (FAILED(sender->get_State(&now)) ||
                                    now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
                                    return S_OK;
                                // Keep the operation alive through this call; drop our hold.
                                ComPtr<ICoreWebView2DownloadOperation> self(sender);
                                std::erase_if(state->downloads, [sender](const auto& held) {
                                    return held.Get() == sender;
                                });
                                if (state->destroyed || !state->config.on_download)
                                    return S_OK;
                                DownloadEvent finished;
                                finished.kind = DownloadEvent::Kind::finished;
                                finished.url = url;
                                finished.success = now == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
                                LPWSTR path = nullptr;
                                if (SUCCEEDED(sender->get_ResultFilePath(&path))) {
                                    std::string saved = take(path);
                                    if (!saved.empty())
                                        finished.path = std::move(saved);
                                }
                                (void)state->config.on_download(finished);
                                return S_OK;
                            })
                            .Get(),
                        &changed);
                    state->downloads.push_back(operation);
                    return S_OK;
                })
                .Get(),
            &token);
    }
    return {};
}

Result<std::unique_ptr<NativeWindow>> WebView2Backend::create_window_impl(
    const WindowConfig& config, WebviewSetup setup, BackendCallbacks callbacks) {
    auto state = std::make_shared<ViewState>();
    state->config = config;
    state->setup = std::move(setup);
    state->callbacks = std::move(callbacks);
    state->backend = this;

    // 1. The environment first: without a runtime nothing should flash on the screen.
    auto environment = this->environment(state->setup.data_directory_name);
    if (!environment)
        return std::unexpected(environment.error());
    state->environment = *environment;

    // 2. The window, hidden until its web view exists.
    auto title = utf8_to_utf16(config.title);
    if (!title)
        return std::unexpected(title.error());
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (config.resizable == Resizable::no)
        style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    state->window =
        CreateWindowExW(0, kWindowClass, wide(*title), style, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, m_instance, state.get());
    if (!state->window)
        return fail("could not create the window: " +
                    hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    if (state->setup.icon) {
        state->icon = make_icon(*state->setup.icon);
        if (state->icon) {
            SendMessageW(state->window, WM_SETICON, ICON_BIG,
                         reinterpret_cast<LPARAM>(state->icon.get()));
            SendMessageW(state->window, WM_SETICON, ICON_SMALL,
                         reinterpret_cast<LPARAM>(state->icon.get()));
        }
    }
    place_window(*state);

    // 3. The controller, which hosts the web view in the window.
    auto completion = std::make_shared<Completion<ICoreWebView2Controller>>();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [completion](HRESULT result, ICoreWebView2Controller* created) -> HRESULT {
            completion->done = true;
            completion->result = result;
            completion->value = created;
            return S_OK;
        });
    HRESULT hr = state->environment->CreateCoreWebView2Controller(state->window, handler.Get());
    if (SUCCEEDED(hr)) {
        if (auto waited = wait_for([completion] { return completion->done; },
                                   "creating the WebView2 controller");
            !waited)
            return std::unexpected(waited.error());
        hr = completion->result;
    }
    if (FAILED(hr) || !completion->value)
        return fail("could not create the WebView2 controller: " + hresult_text(hr));
    if (state->destroyed)
        return fail("the window was closed while its web view was being made");
    state->controller = completion->value;
    if (FAILED(state->controller->get_CoreWebView2(state->webview.GetAddressOf())) ||
        !state->webview)
        return fail("the WebView2 controller has no web view");

    // 4. Everything the page relies on is in place before the first navigation.
    if (auto r = set_up_web_view(state); !r)
        return std::unexpected(r.error());
    ShowWindow(state->window, SW_SHOWNORMAL);
    UpdateWindow(state->window);
    state->fit_web_view();
    state->controller->put_IsVisible(TRUE);
    SetForegroundWindow(state->window);
    auto url = utf8_to_utf16(config.url);
    if (!url)
        return std::unexpected(url.error());
    if (hr = state->webview->Navigate(wide(*url)); FAILED(hr))
        return fail("could not navigate to " + config.url + ": " + hresult_text(hr));
    return std::unique_ptr<NativeWindow>(std::make_unique<WebView2NativeWindow>(state));
}

}  // namespace

Result<std::unique_ptr<Backend>> make_platform_backend() {
    // The engine's objects live in a single-threaded apartment on the loop thread.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
        return fail("could not initialise COM: " + hresult_text(hr));
    auto backend = std::make_unique<WebView2Backend>(GetModuleHandleW(nullptr), SUCCEEDED(hr));
    if (auto r = backend->initialize(); !r)
        return std::unexpected(r.error());
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace qm::shell
