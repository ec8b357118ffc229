#include "controller.hpp"

// After windows.h: the process's Application User Model ID.
#include <objbase.h>
#include <shobjidl.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "steps.hpp"

namespace standin {

Controller* g_controller = nullptr;
std::vector<Ref<Controller>> g_controllers;
std::vector<Ref<Controller>> g_popups;

void Controller::make_child_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuillmateStandInWebView";
    RegisterClassW(&window_class);
    child = CreateWindowExW(0, window_class.lpszClassName, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0,
                            0, parent, nullptr, window_class.hInstance, nullptr);
    // ICoreWebView2Controller3::ShouldDetectMonitorScaleChanges defaults to true: the
    // rasterization scale is the monitor's.
    if (UINT dpi = GetDpiForWindow(parent))
        scale = dpi / 96.0;
}

HRESULT STDMETHODCALLTYPE Controller::put_Bounds(RECT value) {
    bounds = value;
    if (child)
        MoveWindow(child, value.left, value.top, value.right - value.left, value.bottom - value.top,
                   TRUE);
    log("\"call\":\"put_Bounds\",\"left\":" + std::to_string(value.left) +
        ",\"top\":" + std::to_string(value.top) + ",\"right\":" + std::to_string(value.right) +
        ",\"bottom\":" + std::to_string(value.bottom));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Controller::put_IsVisible(BOOL value) {
    visible = value;
    if (child)
        ShowWindow(child, value ? SW_SHOWNA : SW_HIDE);
    log("\"call\":\"put_IsVisible\",\"value\":" + std::string(value ? "true" : "false"));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Controller::Close() {
    log("\"call\":\"Controller.Close\"");
    webview->closed = true;
    if (child && IsWindow(child))
        DestroyWindow(child);
    child = nullptr;
    return S_OK;
}

std::string process_app_id() {
    PWSTR id = nullptr;
    if (FAILED(GetCurrentProcessExplicitAppUserModelID(&id)) || !id)
        return {};
    std::string text = narrow(id);
    CoTaskMemFree(id);
    return text;
}

std::string window_text(HWND window) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return narrow(buffer);
}

namespace {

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

}  // namespace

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

void step_close(const std::string&, const Done& done) {
    if (g_controller)
        PostMessageW(g_controller->parent, WM_CLOSE, 0, 0);
    done();
}

void step_close_first(const std::string&, const Done& done) {
    for (const auto& controller : g_controllers) {
        if (!controller->webview->closed) {
            PostMessageW(controller->parent, WM_CLOSE, 0, 0);
            break;
        }
    }
    done();
}

// Until <n> web views are open, or the time ends.
void step_wait_webviews(const std::string& rest, const Done& done) {
    Runtime& runtime = Runtime::get();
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
}

void step_window(const std::string&, const Done& done) {
    log_window(g_controller ? g_controller->parent : nullptr);
    log_web_view_window();
    done();
}

void step_dpi_change(WebView&, const std::string& rest, const Done& done) {
    change_dpi(static_cast<UINT>(std::atoi(rest.c_str())));
    done();
}

}  // namespace standin

namespace standin {

// A move of a window begun as if its caption had been pressed (WM_NCLBUTTONDOWN on HTCAPTION,
// what a program posts to let the user drag a window by its content): logged, and taken out of
// the queue, so that the system's move loop does not take the pointer for the rest of the test.
LRESULT CALLBACK watch_moves(int code, WPARAM wparam, LPARAM lparam) {
    auto* message = reinterpret_cast<MSG*>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && message &&
        message->message == WM_NCLBUTTONDOWN && message->wParam == HTCAPTION) {
        log("\"event\":\"window-move\",\"ms\":" + milliseconds());
        message->message = WM_NULL;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// press <inside|outside|release>: the user presses the primary button on the web view, or on
// the desktop beside the program's window, or lets it go. Input as the system delivers it
// (SendInput): the press reaches the queue of the window under the pointer, and the button's
// state then differs by whom it is asked (GetAsyncKeyState: the whole desktop's; GetKeyState:
// what the asking thread's input has read). The step ends a moment later, once the press is in.
void step_press(const std::string& rest, const Done& done) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    if (rest == "release") {
        input.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    } else if (g_controller) {
        RECT on{};
        if (rest == "inside" && g_controller->child) {
            GetWindowRect(g_controller->child, &on);
        } else {
            // The desktop's corner beside the program's window.
            RECT outer{};
            GetWindowRect(g_controller->parent, &outer);
            on = outer.left > 8 ? RECT{0, 0, 8, 8} : RECT{outer.right + 8, 0, outer.right + 16, 8};
        }
        SetCursorPos((on.left + on.right) / 2, (on.top + on.bottom) / 2);
    }
    UINT sent = SendInput(1, &input, sizeof input);
    bool desktop_down = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
    log("\"event\":\"press\",\"where\":" + quote(rest) + ",\"sent\":" + std::to_string(sent) +
        ",\"desktop_button_down\":" + (desktop_down ? "true" : "false"));
    Runtime::get().after(300, done);
}

// end-session <ended|cancelled> [<ms>]: log-off. Windows asks each top-level window whether the
// session may end (WM_QUERYENDSESSION); the runtime ends its browser processes at the question
// (WebView2Feedback #3700), also when the end is then cancelled (#3620), and cannot be started
// again before the answer (#3574). <ms> later (1000) Windows says whether the session ends
// (WM_ENDSESSION); once the answer to an end has returned the process may be ended at any
// moment, which here is left to the program.
void step_end_session(const std::string& rest, const Done& done) {
    HWND window = g_controller ? g_controller->parent : nullptr;
    if (!window) {
        done();
        return;
    }
    bool ends = rest.starts_with("ended");
    size_t space = rest.find(' ');
    UINT ms =
        space == std::string::npos ? 1000 : std::strtoul(rest.c_str() + space + 1, nullptr, 10);
    LRESULT may = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    log("\"event\":\"query-end-session\",\"may_end\":" + std::string(may ? "true" : "false"));
    if (g_controller && !g_controller->webview->closed) {
        Ref<WebView> view(g_controller->webview.get());
        step_process_failed(*view.get(), "browser", [] {});
    }
    Runtime::get().after(ms, [window, ends, done] {
        SendMessageW(window, WM_ENDSESSION, ends ? TRUE : FALSE, ENDSESSION_LOGOFF);
        log("\"event\":\"end-session\",\"ended\":" + std::string(ends ? "true" : "false") +
            ",\"window_left\":" + (IsWindow(window) ? "true" : "false"));
        done();
    });
}

}  // namespace standin
