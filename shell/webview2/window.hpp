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

}  // namespace qm::shell::wv2
