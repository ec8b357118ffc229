#pragma once
// The release manifest an update endpoint answers with, and the rules that pick from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

// An RFC 3339 date-time with its offset.
struct DateTime {
    int32_t year = 1970;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint32_t nanosecond = 0;
    int32_t offset_seconds = 0;

    bool operator==(const DateTime&) const = default;
};

[[nodiscard]] Result<DateTime> parse_rfc3339(std::string_view text);
// "Failed to format date" when the value has no RFC 3339 form (year outside 0 to 9999, an
// offset with seconds).
[[nodiscard]] Result<std::string> format_rfc3339(const DateTime& value);

struct PlatformEntry {
    Url url;
    std::string signature;
    // The key the entry was found under; empty for the one entry of a dynamic manifest.
    std::string key;
};

struct ReleaseManifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Static manifests have a map; dynamic ones a single entry for every platform.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> dynamic_entry;
};

[[nodiscard]] Result<ReleaseManifest> parse_release_manifest(const Json& value);

// Fills the placeholders of an endpoint (already serialised by the URL parser); the caller
// parses the result again.
[[nodiscard]] std::string expand_url_template(std::string_view url_text,
                                              std::string_view current_version,
                                              std::string_view target, std::string_view arch,
                                              std::string_view bundle_type);

// The entry for this platform: the dynamic entry, the override's key exactly, or the first
// present of "<os>-<arch>-<kind>" and "<os>-<arch>".
[[nodiscard]] Result<PlatformEntry> select_platform_entry(
    const ReleaseManifest& manifest, const std::optional<std::string>& target_override,
    const PlatformInfo& platform);

}  // namespace qm::updater
