#include "release/manifest_writer.hpp"

#include <fstream>
#include <iterator>

#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "config/config.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/release_identity.hpp"

namespace qm::release {
namespace {

// The shell installs only the release a package's signed comment names, for the platform it
// names, under a key that names the same kind, and only the installer kind it names; a manifest
// it would refuse is never written.
Result<void> check_entry_identity(const std::string& comment, const PackageEntry& entry,
                                  const std::string& version, std::string_view package) {
    // The identity's own platform stands for the shell's: the key is then held to it exactly
    // as a shell holds the key it chose.
    auto identity = QM_TRY(updater::parse_release_identity(comment));
    QM_TRY(updater::check_release_identity(
        comment, updater::ExpectedRelease{
                     config::kProductName, version,
                     updater::PlatformInfo{identity.os, identity.arch, identity.kind},
                     entry.key.empty() ? std::nullopt : std::optional<std::string>(entry.key)}));
    switch (updater::detect_package_kind(package.substr(0, 8))) {
        case updater::PackageKind::nsis:
            return updater::check_installer_kind(identity.kind, updater::InstallerKind::nsis);
        case updater::PackageKind::msi:
            return updater::check_installer_kind(identity.kind, updater::InstallerKind::msi);
        case updater::PackageKind::zip:
        case updater::PackageKind::invalid:
            // An archive's installer, or what is none, is judged by `check` as the shell would.
            break;
    }
    return {};
}

Result<Json> signed_entry(const PackageEntry& entry, const std::string& pubkey,
                          const std::string& version) {
    auto url = Url::parse(entry.url);
    if (!url)
        return fail("the URL `" + entry.url + "` does not parse: " + url.error().message);
    auto package = QM_TRY(read_file(entry.file));
    auto sig_path = entry.file;
    sig_path += ".minisig";
    auto signature_file = QM_TRY(read_file(sig_path));
    std::string signature = base64_encode(signature_file);
    // The shell's own check, so a manifest that would be refused is never written.
    auto verified = updater::verify_signature(
        std::span(reinterpret_cast<const unsigned char*>(package.data()), package.size()),
        signature, pubkey);
    if (!verified) {
        return fail("the signature of " + entry.file.string() +
                    " does not verify with the given public key: " + verified.error().message);
    }
    if (auto named = check_entry_identity(*verified, entry, version, package); !named)
        return fail(entry.file.string() + ": " + named.error().message);
    return Json{{"url", url->str()}, {"signature", signature}};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> read_pubkey(const std::string& file_or_text) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file_or_text, ec)) {
        auto text = QM_TRY(read_file(file_or_text));
        return base64_encode(text);
    }
    return file_or_text;
}

Result<Json> make_manifest(const ManifestRequest& request) {
    // Strict: the shell would strip a leading "v", but a release names its version exactly.
    auto version = SemVer::parse(request.version);
    if (!version)
        return fail("the version `" + request.version +
                    "` is not a semantic version: " + version.error().message);
    if (auto date = updater::parse_rfc3339(request.pub_date); !date)
        return fail("the date `" + request.pub_date +
                    "` is not an RFC 3339 date-time: " + date.error().message);
    if (request.platforms.empty() == !request.dynamic_entry)
        return fail("a manifest has either platform entries or one entry for every platform");

    Json manifest = Json::object();
    manifest["version"] = version->str();
    if (request.notes)
        manifest["notes"] = *request.notes;
    manifest["pub_date"] = request.pub_date;
    if (request.dynamic_entry) {
        auto entry = QM_TRY(signed_entry(*request.dynamic_entry, request.pubkey, version->str()));
        manifest["url"] = (entry)["url"];
        manifest["signature"] = (entry)["signature"];
    } else {
        Json platforms = Json::object();
        for (const auto& platform : request.platforms) {
            if (platforms.contains(platform.key))
                return fail("the platform `" + platform.key + "` is named twice");
            auto entry = QM_TRY(signed_entry(platform, request.pubkey, version->str()));
            platforms[platform.key] = std::move(entry);
        }
        manifest["platforms"] = std::move(platforms);
    }
    // Read back as the shell reads it: what this tool writes, the shell must accept.
    if (auto parsed = updater::parse_release_manifest(manifest); !parsed)
        return std::unexpected(parsed.error());
    return manifest;
}

}  // namespace qm::release
