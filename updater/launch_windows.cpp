// Windows services of the updater: the installer is started through the shell so that an
// elevation prompt can appear.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "updater/os.hpp"

namespace qm::updater {

Result<std::filesystem::path> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return fail(std::error_code(static_cast<int>(GetLastError()), std::system_category())
                            .message());
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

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

Result<void> launch_installer(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            joined += ' ';
        joined += args[i];
    }
    auto parameters = utf8_to_utf16(joined);
    if (!parameters)
        return std::unexpected(parameters.error());
    std::wstring file = program.wstring();
    std::wstring params(parameters->begin(), parameters->end());
    // The result is not examined: the process ends either way, as the release behaviour asks.
    (void)ShellExecuteW(nullptr, L"open", file.c_str(), params.c_str(), nullptr, SW_SHOW);
    return {};
}

}  // namespace qm::updater
