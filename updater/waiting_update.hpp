#pragma once
// A verified update that waits for the user's work to end: kept on disk with what it takes to
// prove it again, and installed when the window closes or at the next start, before the window
// opens. The record is one small file beside the package folders:
//   {"version": "2.4.0", "signature": "<minisign signature>", "platformKey": "windows-x86_64"
//    or null, "folder": "<package folder's name>", "file": "<package file's name>"}
// The names are plain names inside the record's own folder; the package is verified again from
// its bytes before it is used, since anything under the user's folders may have changed.
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "updater/available_update.hpp"

namespace qm::updater {

struct WaitingUpdate {
    AvailableUpdate update;
    DownloadedPackage package;
};

// Keeps `package` (which must live in the record's folder) and writes the record; the package
// folder stays when `package` is dropped. A record written before is replaced.
[[nodiscard]] Result<void> keep_waiting(const AvailableUpdate& update, DownloadedPackage& package,
                                        const std::filesystem::path& record);

// Takes the waiting update, if any: the record goes first, so that an update that cannot be
// installed is tried once and never again. `settings` are today's (key, product, version,
// refusals). An update that no longer applies (not newer, refused, changed on disk, no longer
// verified) is removed with its folder and answered with none, or the error for a broken one.
[[nodiscard]] Result<std::optional<WaitingUpdate>> take_waiting(const std::filesystem::path& record,
                                                                const UpdaterSettings& settings);

// Removes every package folder in the record's folder that the record does not name: what
// downloads stopped by a crash or a power cut left behind.
void discard_unnamed_packages(const std::filesystem::path& record);

}  // namespace qm::updater
