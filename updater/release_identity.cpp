/*
 * Turns the text of a signed comment into a ReleaseIdentity and compares it with what the program
 * was offered. parse_release_identity accepts a single spelling per release, so str() on its
 * result gives the comment back unchanged. check_release_identity builds on it and compares
 * product, version, platform and, where the manifest key names one, the installer kind.
 * check_installer_kind is the separate last comparison, between the signed kind and the one found
 * in the package.
 */
#include "updater/release_identity.hpp"

#include <vector>

#include "base/semver.hpp"

namespace qm::updater {
namespace {

std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // The test is <= so that a trailing space yields a final empty word: "a b " gives "a", "b" and
    // "", three words rather than two. Doubled spaces give an empty word in the same way, and the
    // parser's checks then refuse the text.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool is_name(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        // A hyphen is not allowed because it separates the parts of the platform; capitals are
        // refused so that one platform has one spelling.
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string ReleaseIdentity::str() const {
    return product + " " + version + " " + os + "-" + arch + "-" +
           std::string(installer_kind_name(kind));
}

// The match is exact, and these names must stay the same as those of installer_kind_name, which
// check_installer_kind feeds back in here.
std::optional<InstallerKind> signed_installer_kind(std::string_view name) {
    if (name == "nsis")
        return InstallerKind::nsis;
    if (name == "msi")
        return InstallerKind::msi;
    return std::nullopt;
}

Result<ReleaseIdentity> parse_release_identity(std::string_view comment) {
    auto refuse = [&] {
        return fail("the signed comment " + in_quotes(comment) +
                    " does not name a release as \"<product> <version> <os>-<arch>-<kind>\"");
    };
    // Exactly three words, single spaces: one text per release, so that two releases can never
    // read alike.
    auto words = split_spaces(comment);
    if (words.size() != 3 || words[0].empty())
        return refuse();
    auto version = SemVer::parse(words[1]);
    // A version that parses but prints differently is refused, which keeps the later comparison of
    // plain strings sound.
    if (!version || version->str() != words[1])
        return refuse();
    std::string_view platform = words[2];
    size_t first = platform.find('-');
    size_t last = platform.rfind('-');
    // Equal positions mean a single hyphen, so one of the three parts is absent.
    if (first == std::string_view::npos || first == last)
        return refuse();
    ReleaseIdentity identity;
    identity.product = std::string(words[0]);
    identity.version = std::string(words[1]);
    identity.os = std::string(platform.substr(0, first));
    // For "windows-x86_64-nsis" the hyphens are at 7 and 14, so the arch is the 6 characters from
    // 8. Any further hyphen lands in the arch, where is_name refuses it; empty parts fail there
    // too.
    identity.arch = std::string(platform.substr(first + 1, last - first - 1));
    auto kind = signed_installer_kind(platform.substr(last + 1));
    if (!is_name(identity.os) || !is_name(identity.arch) || !kind)
        return refuse();
    identity.kind = *kind;
    return identity;
}

Result<ReleaseIdentity> check_release_identity(std::string_view comment,
                                               const ExpectedRelease& expected) {
    auto identity = QM_TRY(parse_release_identity(comment));
    const PlatformInfo& platform = expected.platform;
    std::string own_platform = platform.os + "-" + platform.arch;
    std::string offered = expected.product + " " + expected.version + " " + own_platform;
    auto refuse = [&](const std::string& offer) {
        return fail("the package is signed as " + in_quotes(comment) + ", but was offered as " +
                    in_quotes(offer));
    };
    // The kind is left out here, because whether it matters depends on the manifest key below.
    if (identity.product != expected.product || identity.version != expected.version ||
        identity.os != platform.os || identity.arch != platform.arch)
        return refuse(offered);
    // A manifest key that names a kind must name the signed one: a package may not be moved to
    // another installer's place. A key without a kind takes any kind the program can run.
    if (expected.platform_key && *expected.platform_key != own_platform &&
        *expected.platform_key != identity.os + "-" + identity.arch + "-" +
                                      std::string(installer_kind_name(identity.kind)))
        return refuse(expected.product + " " + expected.version + " " + *expected.platform_key);
    // On windows-x86_64, the key "windows-x86_64" accepts an msi or an nsis package, while
    // "windows-x86_64-nsis" accepts only a package signed as nsis.
    return identity;
}

Result<void> check_installer_kind(InstallerKind signed_kind, InstallerKind found) {
    // Equality alone is not enough: unknown against unknown would match, but its name is not one a
    // release may be signed with, so it fails.
    if (found == signed_kind && signed_installer_kind(installer_kind_name(found)))
        return {};
    auto what = [](InstallerKind kind) {
        switch (kind) {
            case InstallerKind::nsis:
                return std::string("an NSIS setup program");
            case InstallerKind::msi:
                return std::string("a Windows Installer package");
            default:
                return std::string("no installer kind");
        }
    };
    return fail("the package is signed as " + what(signed_kind) + ", but holds " + what(found));
}

}  // namespace qm::updater
