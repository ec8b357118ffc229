#pragma once
// What a release's signature says it is: product, version and platform with installer kind, in
// the signed trusted comment as "Quillmate 2.4.0 windows-x86_64-nsis". The manifest that
// offers a package is not signed, so only this text may decide which release is installed.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

struct ReleaseIdentity {
    std::string product;
    std::string version;
    std::string os;
    std::string arch;
    InstallerKind kind = InstallerKind::unknown;

    // "<product> <version> <os>-<arch>-<kind>"
    [[nodiscard]] std::string str() const;
    bool operator==(const ReleaseIdentity&) const = default;
};

// The installer kinds a release may name; what a Windows program can run.
[[nodiscard]] std::optional<InstallerKind> signed_installer_kind(std::string_view name);

// Reads a trusted comment; anything but the fixed form is refused, naming the comment.
[[nodiscard]] Result<ReleaseIdentity> parse_release_identity(std::string_view trusted_comment);

// What the program expects of the package it was offered: its own product and platform, the
// version the manifest offered, and the manifest key the program chose the entry by (none for
// the one entry of a manifest for every platform, or a key a caller named).
struct ExpectedRelease {
    std::string product;
    std::string version;
    PlatformInfo platform;
    std::optional<std::string> platform_key;
};

// The signed identity against the offer. The error names both, so that whoever reads it can
// tell a replayed release from a mislabelled one.
[[nodiscard]] Result<ReleaseIdentity> check_release_identity(std::string_view trusted_comment,
                                                             const ExpectedRelease& expected);

// The installer a package actually holds against the kind its signature names.
[[nodiscard]] Result<void> check_installer_kind(InstallerKind signed_kind, InstallerKind found);

}  // namespace qm::updater
