/*
 * Turns UTF-8 targets into UTF-16 and hands them to the Windows shell. An open request takes one
 * of three routes: a given program with the target as its parameters, an existing directory
 * through its item list, or the shell's default verb for the rest, URLs included. Showing items in
 * a folder goes through shell item lists instead, with COM started on the thread for the length of
 * the call. Launches through ShellExecuteExW share one helper, which turns a failure into the
 * system's error text.
 */
#include <windows.h>
// The shell headers need the types of windows.h first.
#include <shellapi.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "base/text.hpp"
#include "opener/open.hpp"
#include "opener/reveal.hpp"

namespace qm::opener {
namespace {

// Works because wchar_t is 16 bits wide on Windows, like char16_t. The pointer borrows from `s`,
// so the string must outlive its use; a temporary lasts only to the end of the full expression.
const wchar_t* wide(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

std::string last_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer it allocated, hence the cast of the
    // pointer's own address and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as no arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text =
        n ? utf16_to_utf8(std::u16string(reinterpret_cast<char16_t*>(buffer), n)) : "";
    if (buffer)
        LocalFree(buffer);
    // System messages end in a line break, which would split the text from the code appended to
    // it. With no message found, code 5 gives just " (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

Result<void> shell_execute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                           const wchar_t* cls) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC lets the launch finish before the call returns, so it does not depend on this thread
    // living on. The shell ignores lpClass unless CLASSNAME is set.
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
    auto wide_target = QM_TRY(utf8_to_utf16(target));
    std::optional<std::u16string> wide_program;
    if (program && *program != "inAppBrowser") {
        auto converted = QM_TRY(utf8_to_utf16(*program));
        wide_program = std::move(converted);
    }
    if (wide_program)
        return shell_execute(nullptr, wide(*wide_program), wide(wide_target), nullptr);
    // A URL has no file attributes, so the lookup fails and it falls through to the default verb.
    DWORD attributes = GetFileAttributesW(wide(wide_target));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return open_folder(wide_target);
    }
    return shell_execute(nullptr, wide(wide_target), nullptr, nullptr);
}

Result<void> show_in_folder(const std::string& folder, const std::vector<std::string>& items) {
    auto wide_folder = QM_TRY(utf8_to_utf16(folder));
    // The shell's item calls want COM on this thread; a second call only counts up.
    HRESULT com = CoInitialize(nullptr);
    // Uninitializes only after a successful start, S_FALSE included: a thread already in another
    // COM mode gets a failure that must not be balanced. Declared before the item lists, it is
    // destroyed after them.
    struct ComUninit {
        HRESULT hr;
        ~ComUninit() {
            if (SUCCEEDED(hr))
                CoUninitialize();
        }
    } com_guard{com};

    using ItemList = std::unique_ptr<ITEMIDLIST, decltype(&ILFree)>;
    ItemList folder_item(ILCreateFromPathW(wide(wide_folder)), &ILFree);
    if (!folder_item)
        return fail("Failed to convert path '" + folder + "' to ITEMIDLIST");
    // `children` points into the lists held here, so they must live until the shell call. Moving a
    // list into the vector leaves its memory where it is.
    std::vector<ItemList> owned;
    std::vector<PCUITEMID_CHILD> children;
    for (const auto& item : items) {
        auto wide_item = QM_TRY(utf8_to_utf16(item));
        ItemList list(ILCreateFromPathW(wide(wide_item)), &ILFree);
        if (!list)
            return fail("Failed to convert path '" + item + "' to ITEMIDLIST");
        children.push_back(ILFindLastID(list.get()));
        owned.push_back(std::move(list));
    }
    HRESULT hr = SHOpenFolderAndSelectItems(folder_item.get(), static_cast<UINT>(children.size()),
                                            children.data(), 0);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        // The folder view cannot be reached: open the folder itself, as Explorer's "explore"
        // for a directory, and with its default verb otherwise.
        DWORD attributes = items.empty() ? INVALID_FILE_ATTRIBUTES
                                         : GetFileAttributesW(wide(*utf8_to_utf16(items.front())));
        // With no items the attributes stay invalid, so the default verb is used. The unchecked
        // conversion above relies on the loop having already converted the same item.
        bool directory =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        return shell_execute(directory ? L"explore" : nullptr, wide(wide_folder), nullptr,
                             directory ? L"folder" : nullptr);
    }
    // Other failures of the folder view are not the caller's to see.
    return {};
}

bool is_executable_file(const std::string&) {
    // Windows decides by extension alone, which is_program_or_script covers.
    return false;
}

}  // namespace qm::opener
