#pragma once
// The top-level Win32 window that holds a web view: its class, its procedure, its size and
// place at the monitor's scale, and the NativeWindow the shell drives it through.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

inline constexpr wchar_t kWindowClass[] = L"QuillmateWindow";

[[nodiscard]] Result<void> register_window_class(HINSTANCE instance);

// The window of `state`, hidden, sized and placed, with its icon; `state` is what its procedure
// serves from then on.
[[nodiscard]] Result<void> create_native_window(ViewState& state, HINSTANCE instance);

[[nodiscard]] std::unique_ptr<NativeWindow> make_native_window(std::shared_ptr<ViewState> state);

// The user closes the window (its close button, Alt+F4, the system menu; a page's close command
// comes this way too): the page is asked first, as a browser tab asks it. The controller's Close
// raises no beforeunload, so the page is asked the way leaving it asks: a navigation away, which
// the engine starts (NavigationStarting) only once the page let it go, and which the window
// never follows (close_window_for_the_user). A page that stays keeps the window.
void ask_page_to_close(ViewState& state);
inline constexpr const char* kCloseAddress = "about:blank#quillmate-close";

// The one way a window ends by the hand of its user or its page: the page let a close go ahead,
// or a page closed a window it opened (WindowCloseRequested). The program's own ends (exit,
// restart, the updater's hand-over, the session's end) never come here and ask nothing.
void close_window_for_the_user(const std::shared_ptr<ViewState>& state);

}  // namespace qm::shell::wv2
