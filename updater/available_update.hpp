#pragma once
// What a check finds and a download delivers, shared by the updater's jobs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/url.hpp"
#include "updater/manifest.hpp"
#include "updater/package_file.hpp"
#include "updater/release_identity.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

struct AvailableUpdate {
    std::string current_version;
    std::string version;
    std::optional<DateTime> date;
    std::optional<std::string> body;
    Json raw_json;
    Url download_url;
    std::string signature;
    std::string target;
    // The manifest key the program chose the entry by; none for a dynamic manifest's one entry
    // or a key the caller named.
    std::optional<std::string> platform_key;
    // The check's settings, carried to the download and the installer; a caller may replace
    // the headers.
    UpdaterSettings settings;
};

// A verified package, on disk in its update folder and held open, and the release its
// signature names. No bytes of it are in memory.
struct DownloadedPackage {
    PackageFile file;
    ReleaseIdentity identity;
};

// (bytes in this chunk, content length when the server announced a usable one)
using ChunkCallback = std::function<void(size_t, std::optional<uint64_t>)>;
using FinishedCallback = std::function<void()>;

}  // namespace qm::updater
