#pragma once
// Win32 and COM handles and the string conversions the WebView2 backend needs at every turn.
#include "shell/webview2/sdk.hpp"

#include <memory>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "shell/window_values.hpp"

namespace qm::shell::wv2 {

[[nodiscard]] const wchar_t* wide(const std::u16string& text);
[[nodiscard]] std::string narrow(const wchar_t* text);

struct CoTaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
using CoTaskString = std::unique_ptr<wchar_t, CoTaskFree>;

// The SDK hands out strings the caller frees with CoTaskMemFree.
[[nodiscard]] std::string take(LPWSTR text);

// A message box of `kind` (MB_* flags) over `owner` (or none); the button pressed, 0 when the
// texts do not convert or the box could not be shown.
int message_box(HWND owner, const std::string& title, const std::string& text, UINT kind);

// The system's text for an error, with its code.
[[nodiscard]] std::string hresult_text(HRESULT hr);
[[nodiscard]] std::string last_error_text();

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

// A colour icon from straight RGBA rows; null when the image is malformed.
[[nodiscard]] Icon make_icon(const WindowIcon& source);

}  // namespace qm::shell::wv2
