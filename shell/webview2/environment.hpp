#pragma once
// The WebView2 environment: the loader beside the program, and the environment it creates for
// the program's data folder.
#include "shell/webview2/view_state.hpp"

namespace qm::shell::wv2 {

// The oldest runtime with every interface the backend relies on. The newest of them is
// ICoreWebView2_22 (request filters that cover workers), in SDK 1.0.2365.46, which needs
// runtime 122.0.2365.46 for full API compatibility.
inline constexpr const char* kMinimumRuntime = "122.0.2365.46";

// How a runtime falls short.
enum class RuntimeLack { not_installed, too_old, incomplete };

// The failure to start without a usable runtime: none at all, one older than kMinimumRuntime, or
// one that lacks its interfaces; `found` is the version it reports.
[[nodiscard]] std::string runtime_missing_text(RuntimeLack lack, const std::string& found = {});

// Whether a runtime version ("124.0.2478.51", a channel may follow: "125.0.2535.13 beta") is at
// least `minimum`.
[[nodiscard]] bool runtime_at_least(const std::string& version, const std::string& minimum);

class Environments {
public:
    // The environment of the data folder `folder_name` under the user's local application data;
    // `fresh` leaves the one made before (whose browser process failed) for a new one.
    [[nodiscard]] Result<ComPtr<ICoreWebView2Environment>> get(const std::string& folder_name,
                                                               bool fresh, const NestedWait& wait);
    void reset() { m_environment.Reset(); }
    // The data folder of the last environment made, for the user's messages.
    [[nodiscard]] std::string folder() const;
    // What the engine answered the last creation that failed (S_OK when none did).
    [[nodiscard]] HRESULT last_failure() const { return m_last_failure; }
    // Whether browser processes still hold the data folder `folder_name`: those of a run that
    // ended a moment ago (an update's restart, a rollback, a crash) hold it until they are done.
    [[nodiscard]] static bool folder_held(const std::string& folder_name);

private:
    using CreateEnvironment =
        HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

    Result<void> load_loader();
    Result<void> check_runtime_version();

    Module m_loader;
    CreateEnvironment m_create = nullptr;
    std::u16string m_folder;
    ComPtr<ICoreWebView2Environment> m_environment;
    HRESULT m_last_failure = S_OK;
};

}  // namespace qm::shell::wv2
