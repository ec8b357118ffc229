#pragma once
// What the updater reads from the configuration (once, at start) and what each check builds
// from it together with the caller's options.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "updater/http.hpp"

namespace qm::updater {

enum class InstallMode { basic_ui, quiet, passive };

enum class InstallerKind { deb, rpm, appimage, msi, nsis, app, unknown };
[[nodiscard]] std::string_view installer_kind_name(InstallerKind kind);

enum class VersionRule { newer_only, any_different };

// Whether the installer starts the program again when it is done: an update installed while
// the program runs does; one installed as the user closes the window does not bring it back.
enum class AfterInstall { start_program, stay_closed };

struct WindowsOptions {
    InstallMode install_mode = InstallMode::passive;
    std::vector<std::string> installer_args;
};

// The plugin settings object "updater", checked.
struct UpdaterConfig {
    std::vector<Url> endpoints;
    std::string pubkey;
    WindowsOptions windows;
    bool dangerous_insecure_transport = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
};

inline constexpr const char* kInsecureEndpointMessage =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kInsecurePackageMessage =
    "The update package address must use a secure protocol like `https`";

// Reads the settings object; fails with the reader's text, or kInsecureEndpointMessage for an
// endpoint that is not https while insecure transport is off.
[[nodiscard]] Result<UpdaterConfig> parse_updater_config(const Json& settings);

// The platform the updater asks for. The shipped program is a 64-bit Windows NSIS build; tests
// choose their own.
struct PlatformInfo {
    std::string os = "windows";
    std::string arch = "x86_64";
    InstallerKind installer_kind = InstallerKind::nsis;
};

// Supplied by the application so that the updater needs no window shell.
struct UpdaterHooks {
    // The shell's clean-up-before-exit step.
    std::function<void()> before_exit;
    // Ends the process with the given status. If it returns (tests), install returns success.
    std::function<void(int)> exit_process;
    // Whether a release was refused here (it failed to start); a check offers none that is.
    std::function<bool(const std::string& version)> refused;
};

// Options of one check, as a page command or the background task gives them.
struct CheckOptions {
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<uint64_t> timeout_ms = {};
    std::optional<std::string> proxy = {};
    std::optional<std::string> target = {};
    bool allow_downgrades = false;
};

// How much, and for how long, a server may make the updater wait and hold. A broken or hostile
// update server, or a clinic link that dies without closing, could otherwise send without end,
// or not at all, at every start.
struct UpdaterLimits {
    uint64_t manifest_bytes = uint64_t{4} << 20;
    // Well above any real installer.
    uint64_t package_bytes = uint64_t{1} << 30;
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    // The slowest a transfer may stay for a whole period: a clinic line that carries a
    // kilobyte a second still finishes; one that carries nothing for a minute does not.
    uint64_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_period{60};
    // The manifest's whole request, when the caller gives no timeout of its own.
    std::chrono::milliseconds manifest = std::chrono::seconds(60);
    // A package transfer that the link breaks (dropped, stalled) is tried again, going on from
    // the bytes it has when the server can: a clinic on a flaky link still finishes a large
    // update in one session. A try that moved the package forward (by at least what the
    // low-speed bound asks of one period) is resumed at once, at most `package_resumes` times
    // in all; after any other, at most `package_retries` more follow, each after a pause that
    // doubles.
    unsigned package_retries = 3;
    std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
    unsigned package_resumes = 10;
};

// Everything one check needs; built fresh for each check, nothing is kept between them.
struct UpdaterSettings {
    std::vector<Url> endpoints;
    std::string pubkey;
    HeaderMap headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    bool proxy_bypass = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Plain http anywhere on the way, redirects and package address included, is refused.
    bool https_only = true;
    std::optional<std::string> target;
    VersionRule version_rule = VersionRule::newer_only;
    PlatformInfo platform;
    std::string product_name;
    SemVer current_version;
    WindowsOptions windows;
    std::vector<std::string> launch_args;
    AfterInstall after_install = AfterInstall::start_program;
    UpdaterHooks hooks;
    UpdaterLimits limits;
    // Where a download makes its update folder; the user's temporary files when empty.
    std::filesystem::path temp_root;
};

// Everything the application knows about itself that the updater needs.
struct UpdaterContext {
    std::string product_name;
    SemVer current_version;
    // The process's command line, program path first, read once at start.
    std::vector<std::string> launch_args;
    PlatformInfo platform;
    UpdaterHooks hooks;
};

[[nodiscard]] Result<UpdaterSettings> build_settings(const UpdaterConfig& config,
                                                     const UpdaterContext& context,
                                                     const CheckOptions& options);

[[nodiscard]] HttpClientConfig http_config(const UpdaterSettings& settings);

}  // namespace qm::updater
