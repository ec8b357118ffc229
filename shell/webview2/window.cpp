#include "shell/webview2/window.hpp"

#include <string_view>

#include "base/text.hpp"
#include "os/process_end.hpp"
#include "shell/webview2/handler.hpp"
#include "shell/webview2/recovery.hpp"

namespace qm::shell::wv2 {
namespace {

constexpr UINT kDefaultDpi = USER_DEFAULT_SCREEN_DPI;

void report(const ViewState& state, const WindowEvent& event) {
    if (!state.destroyed && state.callbacks.on_window_event)
        state.callbacks.on_window_event(state.config.label, event);
}

// The apps' light/dark choice of the user, as Windows keeps it.
Theme system_theme() {
    DWORD light = 1, size = sizeof light;
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return Theme::light;
    return light == 0 ? Theme::dark : Theme::light;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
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
            if (wparam != SIZE_MINIMIZED)
                report(*state, WindowEvent::resized(LOWORD(lparam), HIWORD(lparam)));
            return 0;
        case WM_MOVE: {
            if (state->controller)
                state->controller->NotifyParentWindowPositionChanged();
            RECT outer{};
            if (GetWindowRect(window, &outer))
                report(*state, WindowEvent::moved(outer.left, outer.top));
            break;
        }
        case WM_MOVING:
            if (state->controller)
                state->controller->NotifyParentWindowPositionChanged();
            break;
        // The web view takes the keyboard focus from the top window, so activation, not focus,
        // says whether the user is in this window.
        case WM_ACTIVATE:
            report(*state,
                   LOWORD(wparam) != WA_INACTIVE ? WindowEvent::focused() : WindowEvent::blurred());
            break;
        case WM_SETTINGCHANGE:
            if (lparam &&
                std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
                report(*state, WindowEvent::theme_changed(system_theme()));
            break;
        case WM_CLOSE:
            report(*state, WindowEvent::close_requested());
            ask_page_to_close(*state);
            return 0;
        // Log-off, shut-down, restart, or an installer's Restart Manager: the session may end
        // whenever the user wants it to; the program ends with it in order, or goes on as it was
        // when the end is cancelled.
        case WM_QUERYENDSESSION:
            state->session.asked = true;
            return TRUE;
        case WM_ENDSESSION:
            if (wparam) {
                // The system ends the process once this returns: an end the program did not
                // choose, but no fault of its own.
                os::notify_end(os::kSessionEnd);
                if (state->on_session_end)
                    state->on_session_end(state);
            } else {
                continue_session(state);
            }
            return 0;
        case WM_SETFOCUS:
            if (state->controller)
                state->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            break;
        case WM_GETMINMAXINFO:
            if (state->config.min_width > 0 || state->config.min_height > 0) {
                // The minimum is of the inner size in logical pixels; Windows wants the outer
                // size in physical pixels.
                UINT dpi = GetDpiForWindow(window);
                if (dpi == 0)
                    dpi = kDefaultDpi;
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
            RECT inner{};
            GetClientRect(window, &inner);
            report(*state, WindowEvent::scale_changed(HIWORD(wparam) / double(kDefaultDpi),
                                                      inner.right, inner.bottom));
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
            // A popup's state goes with its window; `state` holds it to the end of the message.
            state->held_by_window.reset();
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The inner size is in logical pixels: scale by the DPI of the monitor the window is on, then
// add the frame at that DPI.
void place_window(const ViewState& state) {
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

class WebView2NativeWindow : public NativeWindow {
public:
    explicit WebView2NativeWindow(std::shared_ptr<ViewState> state) : m_state(std::move(state)) {}
    ~WebView2NativeWindow() override {
        if (!m_state->destroyed && m_state->window)
            DestroyWindow(m_state->window);
    }

protected:
    bool is_destroyed_impl() const override { return m_state->destroyed; }
    Result<void> navigate_impl(const std::string& url) override {
        if (!m_state->webview)
            return fail("window not found");
        auto target = utf8_to_utf16(url);
        if (!target)
            return std::unexpected(target.error());
        if (HRESULT hr = m_state->webview->Navigate(wide(*target)); FAILED(hr))
            return fail("could not navigate to " + url + ": " + hresult_text(hr));
        return {};
    }
    void eval_impl(const std::string& script) override {
        if (!m_state->webview)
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
        LPWSTR source = nullptr;
        if (!m_state->webview || FAILED(m_state->webview->get_Source(&source)))
            return {};
        return take(source);
    }
    void close_impl() override {
        // Posted: a page's close request arrives inside an engine callback, and the controller
        // must not be torn down under it.
        PostMessageW(m_state->window, WM_CLOSE, 0, 0);
    }
    void minimize_impl() override { ShowWindow(m_state->window, SW_MINIMIZE); }
    void start_dragging_impl() override {
        // A system move under the pointer, as if the caption had been pressed. The press
        // happened in the engine's child window, which holds the capture. Only while the
        // primary button pressed on this window is down: a move begun without one would
        // follow the pointer, and one begun for a press on another window (a page's timer can
        // call at any moment) would take the window away from the user. The state this
        // thread's input has read is the window's own: the engine's child window shares it
        // (a cross-process parent and child have their input queues attached), while the
        // desktop-wide state (GetAsyncKeyState) has the presses of every other window too. A
        // press elsewhere also makes that window the foreground one.
        int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
        if ((GetKeyState(primary) & 0x8000) == 0 || GetForegroundWindow() != m_state->window)
            return;
        POINT cursor{};
        GetCursorPos(&cursor);
        HWND under = WindowFromPoint(cursor);
        if (!under || GetAncestor(under, GA_ROOT) != m_state->window)
            return;
        ReleaseCapture();
        PostMessageW(m_state->window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
    }
    void toggle_maximize_impl() override {
        if (!is_resizable_impl())
            return;
        ShowWindow(m_state->window, IsZoomed(m_state->window) ? SW_RESTORE : SW_MAXIMIZE);
    }
    bool is_resizable_impl() const override {
        return (GetWindowLongPtrW(m_state->window, GWL_STYLE) & WS_THICKFRAME) != 0;
    }
    bool is_maximized_impl() const override { return IsZoomed(m_state->window); }
    bool is_minimized_impl() const override { return IsIconic(m_state->window); }
    std::string title_impl() const override {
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

}  // namespace

void ask_page_to_close(ViewState& state) {
    // No page to ask: its web view is gone (a failed engine, a start that did not finish).
    if (!state.alive() || !state.webview) {
        DestroyWindow(state.window);
        return;
    }
    state.close_asked = true;
    auto address = utf8_to_utf16(kCloseAddress);
    if (!address || FAILED(state.webview->Navigate(wide(*address))))
        DestroyWindow(state.window);
}

void close_window_for_the_user(const std::shared_ptr<ViewState>& state) {
    // Posted: the request arrives inside an engine callback, and the controller must not be
    // torn down under it.
    std::weak_ptr<ViewState> weak = state;
    state->backend->post([weak] {
        if (auto alive = weak.lock(); alive && !alive->destroyed && alive->window)
            DestroyWindow(alive->window);
    });
}

Result<void> register_window_class(HINSTANCE instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    // The program's resource icon, when the executable has one.
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("could not register the window class: " + last_error_text());
    return {};
}

Result<void> create_native_window(ViewState& state, HINSTANCE instance) {
    auto title = utf8_to_utf16(state.config.title);
    if (!title)
        return std::unexpected(title.error());
    // The web view is a child window: leaving it out of the parent's painting keeps a resize
    // from flashing the class background over it.
    DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    if (state.config.resizable == Resizable::no)
        style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    state.window =
        CreateWindowExW(0, kWindowClass, wide(*title), style, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &state);
    if (!state.window)
        return fail("could not create the window: " + last_error_text());
    if (state.setup.icon) {
        state.icon = make_icon(*state.setup.icon);
        if (state.icon) {
            SendMessageW(state.window, WM_SETICON, ICON_BIG,
                         reinterpret_cast<LPARAM>(state.icon.get()));
            SendMessageW(state.window, WM_SETICON, ICON_SMALL,
                         reinterpret_cast<LPARAM>(state.icon.get()));
        }
    }
    place_window(state);
    return {};
}

std::unique_ptr<NativeWindow> make_native_window(std::shared_ptr<ViewState> state) {
    return std::make_unique<WebView2NativeWindow>(std::move(state));
}

}  // namespace qm::shell::wv2
