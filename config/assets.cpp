/*
 * Serves the program's embedded, Brotli-compressed assets as responses to page requests. A request
 * URL is reduced to a decoded path, tried as several normalized keys against the stored entries,
 * and the first match is decompressed on each request. The content type comes from the leading
 * bytes where they are recognized, otherwise from the extension of the requested path. Keys must
 * be stored in the form asset_key produces, since lookup is an exact comparison.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"
#include "base/url.hpp"

namespace qm::config {
namespace {

// Lets unique_ptr release the decoder on each way out of decompress.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Returns the whole content or nothing: output gathered before a failure is dropped.
std::optional<std::string> decompress(const StoredAsset& entry) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::string out;
    // A capacity hint only; the length of the result comes from the stream itself.
    out.reserve(entry.content_size);
    // These two live outside the loop because the decoder advances them; resetting them would
    // start the input over.
    const uint8_t* next_in = entry.stored.data();
    size_t avail_in = entry.stored.size();
    for (;;) {
        uint8_t buffer[65536];
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        // The whole input is offered from the first call, so a result asking for more input means
        // the stream was cut short and ends in failure below.
        auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // avail_out is what the decoder left unused. For an asset of 100,000 bytes, one pass can
        // add at most 65,536, and the rest follows in later passes.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // Truncated or corrupt streams are a broken build, not something to serve half of.
        return std::nullopt;
    }
}

// Content shorter than the signature compares unequal, because substr stops at the end.
bool starts_with_bytes(std::string_view content, std::string_view signature) {
    return content.substr(0, signature.size()) == signature;
}

// The HTML openings of the WHATWG sniffing table: a tag name followed by a space or '>'.
bool looks_like_html(std::string_view content) {
    // Leading blanks are skipped for HTML only; the binary signatures must stand at the first
    // byte.
    size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                  content[i] == '\r' || content[i] == '\f')) {
        ++i;
    }
    std::string_view rest = content.substr(i);
    static constexpr std::string_view kOpenings[] = {"<!doctype html",
                                                     "<html",
                                                     "<head",
                                                     "<script",
                                                     "<iframe",
                                                     "<h1",
                                                     "<div",
                                                     "<font",
                                                     "<table",
                                                     "<a",
                                                     "<style",
                                                     "<title",
                                                     "<b",
                                                     "<body",
                                                     "<br",
                                                     "<p",
                                                     "<!--"};
    for (std::string_view opening : kOpenings) {
        // One more byte than the opening is needed, as the byte after it is read below.
        if (rest.size() <= opening.size())
            continue;
        if (!iequals(rest.substr(0, opening.size()), opening))
            continue;
        // This keeps "<header>" from matching "<head". A failed match moves on to later openings:
        // "<br>" fails at "<b" because 'r' follows, then matches at "<br".
        char next = rest[opening.size()];
        if (next == ' ' || next == '>')
            return true;
    }
    return false;
}

std::optional<std::string> sniff(std::string_view c) {
    struct Signature {
        std::string_view bytes;
        const char* type;
    };
    // Signatures containing zero bytes need an explicit length, since a string_view built from a
    // bare literal ends at the first zero.
    static const Signature kSignatures[] = {
        {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
        {"BM", "image/bmp"},
        {"%PDF-", "application/pdf"},
        {std::string_view("PK\x03\x04", 4), "application/zip"},
        {std::string_view("\x1F\x8B\x08", 3), "application/gzip"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
        {"OTTO", "font/otf"},
        {"OggS", "audio/ogg"},
        {"ID3", "audio/mpeg"},
        {"fLaC", "audio/x-flac"},
        {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
        {std::string_view("\x00asm", 4), "application/wasm"},
    };
    for (const auto& s : kSignatures) {
        if (starts_with_bytes(c, s.bytes))
            return s.type;
    }
    // RIFF files carry a length in bytes 4 to 7 and their form in bytes 8 to 11. The size check
    // also keeps the substr offsets in range.
    if (c.size() >= 12 && c.substr(0, 4) == "RIFF") {
        if (c.substr(8, 4) == "WEBP")
            return "image/webp";
        if (c.substr(8, 4) == "WAVE")
            return "audio/wav";
        if (c.substr(8, 4) == "AVI ")
            return "video/x-msvideo";
    }
    // In an MP4 file the size of the first box comes before its "ftyp" name, hence the offset of
    // 4.
    if (c.size() >= 12 && c.substr(4, 4) == "ftyp")
        return "video/mp4";
    if (looks_like_html(c))
        return "text/html";
    return std::nullopt;
}

std::string type_from_extension(std::string_view path) {
    auto dot = path.rfind('.');
    // Without a dot the whole path is taken as the extension, so "about" matches nothing and falls
    // through to the default.
    std::string ext = ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    static const std::pair<std::string_view, const char*> kTypes[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e)
            return type;
    }
    // Extensionless page paths such as "docs/intro" thus count as HTML.
    return "text/html";
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::vector<StoredAsset> entries, std::vector<CspHash> script_hashes)
    : m_entries(std::move(entries)), m_script_hashes(std::move(script_hashes)) {}

// Scans in order and compares exactly, so the caller normalizes the key first. The pointer refers
// into m_entries and must not outlive this object.
const StoredAsset* EmbeddedAssets::stored(std::string_view key) const {
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [key](const StoredAsset& e) { return e.key == key; });
    return it == m_entries.end() ? nullptr : &*it;
}

bool EmbeddedAssets::contains(std::string_view key) const {
    return stored(key) != nullptr;
}

// An unknown key and an entry that fails to decompress both give nullopt; callers who need to tell
// them apart can ask contains.
std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    const StoredAsset* entry = stored(key);
    if (!entry)
        return std::nullopt;
    return decompress(*entry);
}

// No key text is copied, so treat the views as living no longer than this object.
std::vector<std::string_view> EmbeddedAssets::keys() const {
    std::vector<std::string_view> out;
    for (const auto& e : m_entries)
        out.push_back(e.key);
    return out;
}

EmbeddedAssets make_embedded_assets() {
    return EmbeddedAssets(builtin_stored_assets(), builtin_script_hashes());
}

// Normalizes a path to a key: both slash kinds separate parts, empty and "." parts vanish, and
// each part kept gets a leading '/'. "a//./b\c" becomes "/a/b/c"; ".." is kept as an ordinary
// part.
std::string asset_key(std::string_view path) {
    std::string key;
    size_t i = 0;
    // The bound includes path.size() so that an empty tail is handled like any other empty part; i
    // then steps past the end and the loop stops.
    while (i <= path.size()) {
        size_t end = path.find_first_of("/\\", i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        i = end + 1;
    }
    return key.empty() ? "/" : key;
}

std::string content_type(std::string_view path, std::string_view content) {
    // SVG is text that may open like HTML: "<!-- logo --><svg>" would be sniffed as text/html. Its
    // extension decides instead, in either letter case.
    bool svg = path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".svg";
    if (!svg) {
        if (auto sniffed = sniff(content))
            return *sniffed;
    }
    return type_from_extension(path);
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_url,
                          const std::string& webview_origin) {
    // 1-3. The path, without one trailing slash, decoded; invalid UTF-8 becomes U+FFFD.
    std::string_view raw = raw_path(request_url);
    // Cut before decoding, so a trailing slash written as %2F is not removed here.
    if (!raw.empty() && raw.back() == '/')
        raw.remove_suffix(1);
    std::string path = utf8_lossy(percent_decode(raw));
    // 4. The bare origin means the index document.
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        // asset_key puts the slash back; without it here, the failure text shows a relative path.
        path.erase(0, 1);
    }
    // 5. The first of four candidate keys that exists.
    std::optional<std::string> found_key;
    // For "/docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
    // last one answers unknown paths with the index document, so the page can handle its own
    // routes.
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        std::string key = asset_key(candidate);
        if (assets.contains(key)) {
            found_key = std::move(key);
            break;
        }
    }
    std::optional<std::string> content;
    if (found_key)
        content = assets.get(*found_key);
    // Covers both no matching key and a match that failed to decompress; in the second case the
    // remaining candidates are not tried.
    if (!content) {
        // 7. Failure: the same origin header, so the page can read the text.
        return AssetResponse{
            500,
            {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", webview_origin}},
            "asset not found: " + path};
    }
    // 6. The type follows the requested path, not the key that answered it.
    std::string type = content_type(path, *content);
    // Only entries stored as .html have invalid UTF-8 replaced; other content, images included,
    // must go out byte for byte.
    if (found_key->ends_with(".html"))
        *content = utf8_lossy(*content);
    return AssetResponse{
        200,
        {{"Content-Type", std::move(type)}, {"Access-Control-Allow-Origin", webview_origin}},
        std::move(*content)};
}

}  // namespace qm::config
