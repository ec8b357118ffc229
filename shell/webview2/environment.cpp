#include "shell/webview2/environment.hpp"

#include <shlobj.h>

#include "base/text.hpp"
#include "os/executable.hpp"
#include "shell/webview2/handler.hpp"

namespace qm::shell::wv2 {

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

Result<ComPtr<ICoreWebView2Environment>> Environments::get(const std::string& folder_name,
                                                           bool fresh, const NestedWait& wait) {
    // 1. The user data folder: %LOCALAPPDATA%\<name>, where the engine keeps cookies, storage
    // and caches.
    PWSTR local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    CoTaskString local_owned(local);
    if (FAILED(hr))
        return fail("could not find the local application data folder: " + hresult_text(hr));
    auto name = utf8_to_utf16(folder_name.empty() ? "app" : folder_name);
    if (!name)
        return std::unexpected(name.error());
    std::u16string folder =
        reinterpret_cast<const char16_t*>(local) + std::u16string(u"\\") + *name;
    if (m_environment && folder == m_folder && !fresh)
        return m_environment;

    // 2. The loader, then the environment; a machine without the WebView2 runtime fails here.
    if (auto loaded = load_loader(); !loaded)
        return std::unexpected(loaded.error());
    auto completion = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [completion](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
            completion->done = true;
            completion->result = result;
            completion->value = created;
            return S_OK;
        });
    hr = m_create(nullptr, wide(folder), nullptr, handler.Get());
    if (SUCCEEDED(hr)) {
        if (auto waited = wait([completion] { return completion->done; },
                               "creating the WebView2 environment");
            !waited)
            return std::unexpected(waited.error());
        hr = completion->result;
    }
    if (FAILED(hr) || !completion->value) {
        std::string text = "could not create the WebView2 environment: " + hresult_text(hr);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            text += "; is the WebView2 runtime installed?";
        return fail(text);
    }
    m_environment = completion->value;
    m_folder = std::move(folder);
    return m_environment;
}

}  // namespace qm::shell::wv2
