#include "release/manifest_writer.hpp"

#include <fstream>
#include <iterator>

#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace qm::release {
namespace {

Result<Json> signed_entry(const PackageEntry& entry, const std::string& pubkey) {
    auto url = Url::parse(entry.url);
    if (!url)
        return fail("the URL `" + entry.url + "` does not parse: " + url.error().message);
    auto package = read_file(entry.file);
    if (!package)
        return std::unexpected(package.error());
    auto sig_path = entry.file;
    sig_path += ".minisig";
    auto signature_file = read_file(sig_path);
    if (!signature_file)
        return std::unexpected(signature_file.error());
    std::string signature = base64_encode(*signature_file);
    // The shell's own check, so a manifest that would be refused is never written.
    auto verified = updater::verify_signature(
        std::span(reinterpret_cast<const unsigned char*>(package->data()), package->size()),
        signature, pubkey);
    if (!verified) {
        return fail("the signature of " + entry.file.string() +
                    " does not verify with the given public key: " + verified.error().message);
    }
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
        auto text = read_file(file_or_text);
        if (!text)
            return std::unexpected(text.error());
        return base64_encode(*text);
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
        auto entry = signed_entry(*request.dynamic_entry, request.pubkey);
        if (!entry)
            return std::unexpected(entry.error());
        manifest["url"] = (*entry)["url"];
        manifest["signature"] = (*entry)["signature"];
    } else {
        Json platforms = Json::object();
        for (const auto& platform : request.platforms) {
            if (platforms.contains(platform.key))
                return fail("the platform `" + platform.key + "` is named twice");
            auto entry = signed_entry(platform, request.pubkey);
            if (!entry)
                return std::unexpected(entry.error());
            platforms[platform.key] = std::move(*entry);
        }
        manifest["platforms"] = std::move(platforms);
    }
    // Read back as the shell reads it: what this tool writes, the shell must accept.
    if (auto parsed = updater::parse_release_manifest(manifest); !parsed)
        return std::unexpected(parsed.error());
    return manifest;
}

}  // namespace qm::release
