#include <windows.h>

#include "base/text.hpp"
#include "os/environment.hpp"

namespace qm::os {

std::optional<std::string> environment_text(const char* name) {
    auto wide_name = utf8_to_utf16(name);
    if (!wide_name)
        return std::nullopt;
    std::wstring key(wide_name->begin(), wide_name->end());
    DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    if (n == 0 || n >= size)
        return std::nullopt;
    value.resize(n);
    // Unpaired surrogates are not Unicode; the caller then falls back.
    for (size_t i = 0; i < value.size(); ++i) {
        wchar_t c = value[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
}

}  // namespace qm::os
