#pragma once
// The program's own update: checks for a newer release at start and installs it without asking,
// unless the user has begun to work, in which case the verified package waits on disk and is
// installed when the window closes, or at the next start before the window opens.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/user_input.hpp"
#include "installation/installation.hpp"
#include "updater/updater.hpp"

namespace qm::app {

// What the program keeps of its updates between runs, in its own data folder.
struct UpdateFolders {
    // The package folders of the program's own downloads and `waiting.json`, the update that
    // waits for the user's work to end.
    std::filesystem::path packages;
    // The last release whose installer was started, and when: tried again a day later at most.
    std::filesystem::path attempt;
    // Where support looks for why an update did not happen.
    std::filesystem::path error_log;

    [[nodiscard]] std::filesystem::path waiting_record() const { return packages / "waiting.json"; }
    // The folders under the user's data folder for the program `identifier`; none without one.
    [[nodiscard]] static std::optional<UpdateFolders> for_program(const std::string& identifier);
};

// The release whose installer was last started, and when (seconds since 1970).
struct UpdateAttempt {
    std::string version;
    int64_t at = 0;
    bool operator==(const UpdateAttempt&) const = default;
};
// "version <v>" and "at <seconds>" lines; none when either is missing or broken.
[[nodiscard]] std::optional<UpdateAttempt> parse_update_attempt(std::string_view text);
[[nodiscard]] std::string format_update_attempt(const UpdateAttempt& attempt);

// An installer that did not leave this version installed (it could not start, it failed, it
// declined) is started for the same release once a day at most, so that no path repeats a
// download and an install at every start. A clock set back counts from the new time.
inline constexpr int64_t kInstallRetrySeconds = 24 * 60 * 60;
[[nodiscard]] bool tried_lately(const std::optional<UpdateAttempt>& last, std::string_view version,
                                int64_t now);

// Checks for a newer release, downloads and verifies it, and installs it (the process ends) or,
// once `input` says the user has begun to work, keeps it waiting. Every error ends it silently,
// in the error log when there are `folders`. A release that `records` refuse (it failed to
// start here) is left alone.
// Without `folders` (a probe) nothing is kept between runs: the package goes to the temporary
// folder and is installed at once.
void background_update(const updater::Updater& updater, const installation::Record& records = {},
                       const UpdateFolders* folders = nullptr,
                       const bridge::UserInput* input = nullptr);

// Installs the update that waited for the user, if one is there and still proves itself; the
// process then ends, and the installer starts the program again or not as `after` says.
// Returns when there was none or it could not be installed (why, in the error log).
void install_waiting_update(const updater::Updater& updater, const UpdateFolders& folders,
                            updater::AfterInstall after);

}  // namespace qm::app
