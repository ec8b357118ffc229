// The update service's answer, read the way the update check reads it: JSON text, the release
// manifest, the entry for this platform, then what the page is shown of it (version, date and
// the package address, all printed back from the parsed values).
#include "tests/fuzz/fuzz_support.hpp"
#include "updater/manifest.hpp"

namespace {

using namespace qm::updater;

void check_entry(const PlatformEntry& entry) {
    using qm::fuzz::require;
    std::string address = entry.url.str();
    require(qm::Url::parse(address).has_value(), "a package address parses again", address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    qm::Json value;
    try {
        value = qm::Json::parse(qm::fuzz::as_text(data, size));
    } catch (const qm::Json::exception&) {
        return 0;
    }
    auto manifest = parse_release_manifest(value);
    if (!manifest)
        return 0;
    require(manifest->platforms.has_value() != manifest->dynamic_entry.has_value(),
            "a manifest is either static or dynamic");

    std::string version = manifest->version.str();
    auto reread = qm::SemVer::parse(version);
    require(reread && *reread == manifest->version, "the offered version prints back", version);
    if (manifest->pub_date) {
        auto date = format_rfc3339(*manifest->pub_date);
        require(date.has_value(), "a manifest date formats");
        auto again = parse_rfc3339(*date);
        require(again && *again == *manifest->pub_date, "a manifest date prints back", *date);
    }

    static const PlatformInfo kPlatforms[] = {
        {"windows", "x86_64", InstallerKind::nsis},
        {"windows", "x86_64", InstallerKind::msi},
        {"linux", "x86_64", InstallerKind::unknown},
    };
    for (const auto& platform : kPlatforms) {
        if (auto entry = select_platform_entry(*manifest, std::nullopt, platform))
            check_entry(*entry);
    }
    if (manifest->platforms) {
        for (const auto& [key, entry] : *manifest->platforms) {
            auto chosen = select_platform_entry(*manifest, key, kPlatforms[0]);
            require(chosen.has_value(), "a target named in the manifest is found", key);
            check_entry(*chosen);
        }
    } else {
        check_entry(*manifest->dynamic_entry);
    }
    return 0;
}
