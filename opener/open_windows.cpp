#include <windows.h>
// The shell headers need the types of windows.h first.
#include <shellapi.h>
#include <shlobj.h>

#include "base/text.hpp"
#include "opener/open.hpp"

namespace qm::opener {
namespace {

const wchar_t* wide(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

std::string last_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text =
        n ? utf16_to_utf8(std::u16string(reinterpret_cast<char16_t*>(buffer), n)) : "";
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

Result<void> shell_execute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                           const wchar_t* cls) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | (cls ? SEE_MASK_CLASSNAME : 0);
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpClass = cls;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return fail(last_error_text(GetLastError()));
    return {};
}

// Opens a folder in the file manager through its item list; "explore" is the fallback.
Result<void> open_folder(const std::u16string& folder) {
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(wide(folder));
    if (item) {
        HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        ILFree(item);
        if (SUCCEEDED(hr))
            return {};
    }
    return shell_execute(L"explore", wide(folder), nullptr, L"folder");
}

}  // namespace

Result<void> open(const std::string& target, const std::optional<std::string>& program) {
    auto wide_target = utf8_to_utf16(target);
    if (!wide_target)
        return std::unexpected(wide_target.error());
    std::optional<std::u16string> wide_program;
    if (program && *program != "inAppBrowser") {
        auto converted = utf8_to_utf16(*program);
        if (!converted)
            return std::unexpected(converted.error());
        wide_program = std::move(*converted);
    }
    if (wide_program)
        return shell_execute(nullptr, wide(*wide_program), wide(*wide_target), nullptr);
    DWORD attributes = GetFileAttributesW(wide(*wide_target));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return open_folder(*wide_target);
    }
    return shell_execute(nullptr, wide(*wide_target), nullptr, nullptr);
}

bool is_executable_file(const std::string&) {
    // Windows decides by extension alone, which is_program_or_script covers.
    return false;
}

}  // namespace qm::opener
