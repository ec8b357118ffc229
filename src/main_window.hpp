#pragma once
// The one window of the program, on the hosted application's sign-in address.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/url.hpp"
#include "bridge/invoke.hpp"
#include "shell/app.hpp"

namespace qm::app {

inline constexpr const char* kMainLabel = "main";

// The start address, parsed.
[[nodiscard]] Result<Url> start_address();

// What the navigation filter does with a target URL.
struct NavigationVerdict {
    shell::NavigationDecision decision;
    bool open_externally;  // hand the URL to the system's default handler
};
[[nodiscard]] NavigationVerdict judge_navigation(const std::string& url,
                                                 const std::string& hosted_host);

// Whether a finished download is opened with its default application.
[[nodiscard]] bool should_open_download(const shell::DownloadEvent& event);

// `admitted_local_origin`: an origin the navigation filter lets pass as well (the local asset
// origin, in development builds that start on the loader page).
[[nodiscard]] shell::WindowConfig main_window_config(
    const Url& start, const std::optional<std::string>& admitted_local_origin = std::nullopt);

// Creates window "main" on the start address; with QUILLMATE_DEV_LOADER, on the loader page.
[[nodiscard]] Result<std::shared_ptr<shell::Window>> create_main_window(
    const shell::AppHandle& app);

// The program command: sends the calling window back to the start address.
void enter_app(bridge::Invoke& invoke);

}  // namespace qm::app
