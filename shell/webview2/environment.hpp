#pragma once
// The WebView2 environment: the loader beside the program, and the environment it creates for
// the program's data folder.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

class Environments {
public:
    // The environment of the data folder `folder_name` under the user's local application data;
    // `fresh` leaves the one made before (whose browser process failed) for a new one.
    [[nodiscard]] Result<ComPtr<ICoreWebView2Environment>> get(const std::string& folder_name,
                                                               bool fresh, const NestedWait& wait);
    void reset() { m_environment.Reset(); }

private:
    using CreateEnvironment =
        HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

    Result<void> load_loader();

    Module m_loader;
    CreateEnvironment m_create = nullptr;
    std::u16string m_folder;
    ComPtr<ICoreWebView2Environment> m_environment;
};

}  // namespace qm::shell::wv2
