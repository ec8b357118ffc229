#pragma once
// The embedded asset table and the request handler of the local asset origin. Portable: the
// handler answers with a plain response that the bridge hands to the web view.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::config {

// A content-security-policy hash source such as 'sha256-…'.
struct CspHash {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string value;
};

// One entry as it sits in read-only data: a Brotli stream.
struct StoredAsset {
    std::string_view key;
    std::span<const unsigned char> stored;
    size_t content_size = 0;
};

class EmbeddedAssets {
public:
    EmbeddedAssets(std::vector<StoredAsset> entries, std::vector<CspHash> script_hashes);

    // Decompressed content, or none when the key is absent or its stream is corrupt.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] std::vector<std::string_view> keys() const;
    [[nodiscard]] const StoredAsset* stored(std::string_view key) const;
    [[nodiscard]] const std::vector<CspHash>& script_hashes() const { return m_script_hashes; }
    [[nodiscard]] const std::map<std::string, std::vector<CspHash>>& page_hashes() const {
        return m_page_hashes;
    }

private:
    std::vector<StoredAsset> m_entries;
    std::vector<CspHash> m_script_hashes;
    std::map<std::string, std::vector<CspHash>> m_page_hashes;
};

// The table compiled into this program (generated from dist/ at build time).
[[nodiscard]] const std::vector<StoredAsset>& builtin_stored_assets();
[[nodiscard]] const std::vector<CspHash>& builtin_script_hashes();
[[nodiscard]] EmbeddedAssets make_embedded_assets();

// "/" + components of `path` split at '/' and '\', without empty and "." components.
[[nodiscard]] std::string asset_key(std::string_view path);
// Sniffed from the content's first bytes unless the path ends with ".svg"; then by extension.
[[nodiscard]] std::string content_type(std::string_view path, std::string_view content);

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers a request of the local asset origin. `webview_origin` is the web view's origin string
// made from its start URL; it goes into Access-Control-Allow-Origin.
[[nodiscard]] AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_url,
                                        const std::string& webview_origin);

}  // namespace qm::config
