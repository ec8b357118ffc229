#pragma once
// The one window of the program, on the hosted application's sign-in address.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/url.hpp"
#include "config/assets.hpp"
#include "shell/app.hpp"
#include "src/offline_screen.hpp"

namespace qm::app {

inline constexpr const char* kMainLabel = "main";

// The start address, parsed.
[[nodiscard]] Result<Url> start_address();

// Whether a finished download is opened with its default application: only a file the hosted
// application's own documents asked for (by the address it came from and the one that answered,
// never a frame's), and never a program, a script or anything else the system would run,
// install or script (by its name, by the type its server gave it, or by what it holds: `head`,
// its first bytes).
[[nodiscard]] bool should_open_download(const shell::DownloadEvent& event,
                                        const std::string& hosted_origin, std::string_view head);

// Runs a task later, outside the engine's callback that asked for it; empty: at once.
using HandOff = std::function<void(std::function<void()>)>;

// Shows `screen` in place of a hosted-application address that cannot be reached.
[[nodiscard]] shell::LoadFailureHandler offline_screen_handler(
    std::shared_ptr<OfflineScreen> screen, std::string hosted_origin);

struct MainWindowOptions {
    // The filter and the download handler hand links and files to the system opener through
    // it: the opener may show a dialog, which must not run inside the engine's callbacks.
    HandOff hand_off;
    // The screen for an address of the hosted application that cannot be reached; none leaves
    // the engine's own error page.
    std::shared_ptr<OfflineScreen> offline;
    // An origin the navigation filter lets pass as well (the local asset origin, in development
    // builds that start on the loader page).
    std::optional<std::string> admitted_local_origin;
    // The folder of the engine's web-process filter, where the engine has one (Linux).
    std::optional<std::string> web_process_folder;
};

// Where the engine's web processes load the navigation filter from: a folder beside the program
// that holds the filter alone. A program installed without its filter does not start: its
// window would let a page's own navigations reach other hosts.
[[nodiscard]] Result<std::string> web_process_folder();

[[nodiscard]] shell::WindowConfig main_window_config(const Url& start,
                                                     MainWindowOptions options = {});

// Creates window "main" on the start address; with QUILLMATE_DEV_LOADER, on the loader page.
// `assets`: the built-in context's table, which gives the offline screen its logo.
[[nodiscard]] Result<std::shared_ptr<shell::Window>> create_main_window(
    const shell::AppHandle& app, std::shared_ptr<const config::EmbeddedAssets> assets);

}  // namespace qm::app
