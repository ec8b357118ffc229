#include <windows.h>

#include <system_error>

#include "base/text.hpp"
#include "os/executable.hpp"

namespace qm::os {
namespace {

Result<std::u16string> module_file_name() {
    std::u16string buffer(512, u'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                     static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return fail("could not read the executable path: " +
                        std::error_code(static_cast<int>(GetLastError()), std::system_category())
                            .message());
        }
        // A full buffer may hold a truncated path; try again with more room.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

Result<std::filesystem::path> executable_path() {
    auto name = QM_TRY(module_file_name());
    return std::filesystem::path(std::wstring(name.begin(), name.end()));
}

Result<std::string> executable_path_text() {
    auto name = QM_TRY(module_file_name());
    return utf16_to_utf8(name);
}

}  // namespace qm::os
