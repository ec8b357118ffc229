#include "shell/webview2/environment.hpp"

#include <shlobj.h>

#include <vector>

#include "base/text.hpp"
#include "os/executable.hpp"
#include "shell/backend.hpp"
#include "shell/webview2/handler.hpp"

namespace qm::shell::wv2 {
namespace {

// The numbers of a version, up to the channel's name.
std::vector<unsigned long> version_parts(const std::string& version) {
    std::vector<unsigned long> parts;
    size_t at = 0;
    while (at < version.size() && parts.size() < 4) {
        size_t end = at;
        unsigned long value = 0;
        while (end < version.size() && version[end] >= '0' && version[end] <= '9' &&
               value < 1000000)
            value = value * 10 + static_cast<unsigned long>(version[end++] - '0');
        if (end == at)
            break;
        parts.push_back(value);
        if (end >= version.size() || version[end] != '.')
            break;
        at = end + 1;
    }
    return parts;
}

using VersionOf = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The runtime takes switches from the environment of the program that starts it: any browser
// switch (a remote debugging port, a port for the engine's protocol) and a pipe for an outside
// script debugger. With either, a tool outside the program reads and drives the page, the
// invoke key and the signed-in session with it. A release build starts its engine with none of
// them; the processes it starts inherit the cleared environment. Development builds keep them,
// as they keep DevTools.
constexpr const wchar_t* kOutsideToolVariables[] = {
    L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
};

void clear_outside_tool_variables() {
    if constexpr (!kDeveloperTools) {
        for (const wchar_t* name : kOutsideToolVariables)
            SetEnvironmentVariableW(name, nullptr);
    }
}

}  // namespace

std::string runtime_missing_text(RuntimeLack lack, const std::string& found) {
    std::string what = "the Microsoft Edge WebView2 Runtime is not installed";
    if (lack == RuntimeLack::too_old)
        what = "the Microsoft Edge WebView2 Runtime on this computer is version " + found +
               ", older than " + kMinimumRuntime + ", the oldest that works";
    else if (lack == RuntimeLack::incomplete)
        what = "the Microsoft Edge WebView2 Runtime on this computer (" + found +
               ") lacks what the program needs of version " + kMinimumRuntime + " and later";
    return "could not create the WebView2 environment: " + what +
           ". Install the current runtime from Microsoft "
           "(https://go.microsoft.com/fwlink/p/?LinkId=2124703), then start the program again.";
}

bool runtime_at_least(const std::string& version, const std::string& minimum) {
    auto have = version_parts(version);
    auto need = version_parts(minimum);
    if (have.size() != 4)
        return false;
    return have >= need;
}

std::string Environments::folder() const {
    return utf16_to_utf8(m_folder);
}

// The version the loader finds, before anything starts: a runtime too old would give a window
// whose web view lacks what the program relies on.
Result<void> Environments::check_runtime_version() {
    FARPROC entry = GetProcAddress(m_loader.get(), "GetAvailableCoreWebView2BrowserVersionString");
    if (!entry)
        return fail("WebView2Loader.dll has no GetAvailableCoreWebView2BrowserVersionString");
    auto version_of = reinterpret_cast<VersionOf>(reinterpret_cast<void*>(entry));
    LPWSTR version = nullptr;
    HRESULT hr = version_of(nullptr, &version);
    std::string found = version ? take(version) : "";
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || (SUCCEEDED(hr) && found.empty()))
        return fail(runtime_missing_text(RuntimeLack::not_installed));
    // Any other failure to tell is left to the environment's creation, which names its cause.
    if (SUCCEEDED(hr) && !runtime_at_least(found, kMinimumRuntime))
        return fail(runtime_missing_text(RuntimeLack::too_old, found));
    return {};
}

Result<void> Environments::load_loader() {
    if (m_create)
        return {};
    // Loaded at run time from the program's folder: its static form is built for MSVC's linker
    // only.
    auto program = os::executable_path();
    if (!program)
        return std::unexpected(program.error());
    std::u16string path = (program->parent_path() / u"WebView2Loader.dll").u16string();
    Module loader(LoadLibraryExW(wide(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!loader)
        return fail("could not load " + utf16_to_utf8(path) + ": " + last_error_text());
    FARPROC entry = GetProcAddress(loader.get(), "CreateCoreWebView2EnvironmentWithOptions");
    if (!entry)
        return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    m_create = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(entry));
    m_loader = std::move(loader);
    return {};
}

// The user data folder: %LOCALAPPDATA%\<name>, where the engine keeps cookies, storage and
// caches.
static Result<std::u16string> data_folder(const std::string& folder_name) {
    PWSTR local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    CoTaskString local_owned(local);
    if (FAILED(hr))
        return fail("could not find the local application data folder: " + hresult_text(hr));
    auto name = utf8_to_utf16(folder_name.empty() ? "app" : folder_name);
    if (!name)
        return std::unexpected(name.error());
    return reinterpret_cast<const char16_t*>(local) + std::u16string(u"\\") + *name;
}

// The engine's browser keeps its profile in the data folder's EBWebView, and holds the lock
// file there open while it runs: for writing, shared for reading only, deleted as it closes
// (Chromium's process singleton on Windows). A writer is refused while a browser holds it.
bool Environments::folder_held(const std::string& folder_name) {
    auto folder = data_folder(folder_name);
    if (!folder)
        return false;
    std::u16string lock = *folder + u"\\EBWebView\\lockfile";
    HANDLE file = CreateFileW(wide(lock), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

Result<ComPtr<ICoreWebView2Environment>> Environments::get(const std::string& folder_name,
                                                           bool fresh, const NestedWait& wait) {
    // 1. The user data folder.
    auto found = data_folder(folder_name);
    if (!found)
        return std::unexpected(found.error());
    std::u16string folder = std::move(*found);
    if (m_environment && folder == m_folder && !fresh)
        return m_environment;
    m_last_failure = S_OK;

    // 2. The loader, then the environment; a machine without the WebView2 runtime fails here.
    if (auto loaded = load_loader(); !loaded)
        return std::unexpected(loaded.error());
    if (auto checked = check_runtime_version(); !checked)
        return std::unexpected(checked.error());
    clear_outside_tool_variables();
    auto completion = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [completion](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
            completion->done = true;
            completion->result = result;
            completion->value = created;
            return S_OK;
        });
    HRESULT hr = m_create(nullptr, wide(folder), nullptr, handler.Get());
    if (SUCCEEDED(hr)) {
        if (auto waited = wait([completion] { return completion->done; },
                               "creating the WebView2 environment");
            !waited)
            return std::unexpected(waited.error());
        hr = completion->result;
    }
    // The loader returns a missing runtime at once, without calling the handler; a runtime
    // that goes missing later is told through the handler.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return fail(runtime_missing_text(RuntimeLack::not_installed));
    if (FAILED(hr) || !completion->value) {
        m_last_failure = FAILED(hr) ? hr : E_FAIL;
        m_folder = std::move(folder);
        return fail("could not create the WebView2 environment: " + hresult_text(hr));
    }
    m_environment = completion->value;
    m_folder = std::move(folder);
    return m_environment;
}

}  // namespace qm::shell::wv2
