#include "shell/webview2/win32.hpp"

#include <cstdio>
#include <vector>

#include "base/text.hpp"

namespace qm::shell::wv2 {

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string narrow(const wchar_t* text) {
    if (!text)
        return {};
    return utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
}

int message_box(HWND owner, const std::string& title, const std::string& text, UINT kind) {
    auto wide_title = utf8_to_utf16(title);
    auto wide_text = utf8_to_utf16(text);
    if (!wide_title || !wide_text)
        return 0;
    return MessageBoxW(owner, wide(*wide_text), wide(*wide_title), kind);
}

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

std::string last_error_text() {
    return hresult_text(HRESULT_FROM_WIN32(GetLastError()));
}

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
    // Windows wants BGRA with the same straight alpha.
    auto* out = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i < source.rgba.size(); i += 4) {
        out[i + 0] = source.rgba[i + 2];
        out[i + 1] = source.rgba[i + 1];
        out[i + 2] = source.rgba[i + 0];
        out[i + 3] = source.rgba[i + 3];
    }
    // With an alpha channel the mask is ignored, but CreateIconIndirect requires one; its rows
    // are word-aligned, and all-zero bits leave the colour image as it is wherever it is used.
    size_t row = ((size_t{source.width} + 15) / 16) * 2;
    std::vector<uint8_t> clear(row * source.height, 0);
    Bitmap mask(CreateBitmap(static_cast<int>(source.width), static_cast<int>(source.height), 1, 1,
                             clear.data()));
    if (!mask)
        return nullptr;
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color.get();
    info.hbmMask = mask.get();
    return Icon(CreateIconIndirect(&info));
}

}  // namespace qm::shell::wv2
