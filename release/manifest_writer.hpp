#pragma once
// Writing latest.json from signed packages.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qm::release {

struct PackageEntry {
    // Platform key ("windows-x86_64-nsis"); empty for the dynamic form's one entry.
    std::string key;
    // The package file; its signature is read from the ".minisig" file beside it.
    std::filesystem::path file;
    std::string url;
};

struct ManifestRequest {
    std::string version;
    std::optional<std::string> notes;
    // RFC 3339; the caller supplies the time so that the same inputs give the same file.
    std::string pub_date;
    // Base64 of the minisign public-key file, as the shell's build setting holds it.
    std::string pubkey;
    std::vector<PackageEntry> platforms;
    std::optional<PackageEntry> dynamic_entry;
};

// The manifest, or why the shell would refuse it: a version that is not Semantic Versioning,
// a date that is not RFC 3339, a URL that does not parse, a signature that does not verify
// with the key.
[[nodiscard]] Result<Json> make_manifest(const ManifestRequest& request);

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// A public key given as the minisign file or as its Base64 text.
[[nodiscard]] Result<std::string> read_pubkey(const std::string& file_or_text);

}  // namespace qm::release
