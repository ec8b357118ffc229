/*
 * Checks the table of built-in assets and the path from a request URL to a response: the URL
 * becomes a key, the key finds an entry, the entry is unpacked and a content type is chosen, with
 * the index document as the fallback. The tests of the built-in table compare it with the files in
 * `QM_DIST_DIR`, so that folder must hold the same files the table was made from. The last test
 * builds a small table of its own from a hand-made Brotli stream, to reach the answer given when
 * the index is missing too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "config/assets.hpp"

namespace qm::config {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string dist(const std::string& name) {
    return read_file(std::string(QM_DIST_DIR) + "/" + name);
}

// Names are compared with their exact case and the first match wins. The marker tells a missing
// header from one with an empty value.
std::string header(const AssetResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name)
            return v;
    }
    return "<absent>";
}

TEST(EmbeddedAssets, TableHoldsTheThreeFilesByteForByte) {
    EmbeddedAssets assets = make_embedded_assets();
    // Comparing the whole list pins the order of the keys, which is not alphabetical, as well as
    // their number.
    ASSERT_EQ(assets.keys(),
              (std::vector<std::string_view>{"/logo.png", "/index.html", "/main.js"}));
    for (const char* name : {"logo.png", "index.html", "main.js"}) {
        auto content = assets.get(std::string("/") + name);
        ASSERT_TRUE(content) << name;
        EXPECT_EQ(*content, dist(name)) << name;
    }
    EXPECT_FALSE(assets.get("/absent.txt"));

    // The PNG sits in one uncompressed meta-block: stream header, the file, the empty last block.
    const StoredAsset* logo = assets.stored("/logo.png");
    ASSERT_NE(logo, nullptr);
    std::string png = dist("logo.png");
    // The 4 extra bytes are 3 of header and 1 for the last block, so the file's own bytes begin at
    // offset 3.
    EXPECT_EQ(logo->stored.size(), png.size() + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(logo->stored.data()) + 3, png.size()), png);
    // Text is really compressed.
    EXPECT_LT(assets.stored("/index.html")->stored.size(), dist("index.html").size());
}

TEST(EmbeddedAssets, ScriptHashIsTheSha256OfMainJs) {
    EmbeddedAssets assets = make_embedded_assets();
    ASSERT_EQ(assets.script_hashes().size(), 1u);
    EXPECT_TRUE(assets.page_hashes().empty());
    // The expected hash comes from a separate tool, not from the code under test. `-w0` keeps line
    // breaks out of the base64 text.
    std::string command =
        "openssl dgst -sha256 -binary '" + std::string(QM_DIST_DIR) + "/main.js' | base64 -w0";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    std::string expected = "'sha256-" + std::string(buffer, n) + "'";
    // 8 characters of prefix with its quote, 44 of base64 for 32 bytes, and the closing quote make
    // 53. A command that printed nothing would fail here.
    EXPECT_EQ(expected.size(), 53u);
    EXPECT_EQ(assets.script_hashes()[0].value, expected);
    EXPECT_EQ(assets.script_hashes()[0].kind, CspHash::Kind::script);
}

TEST(EmbeddedAssets, RequestsMapToAssetsAndTypes) {
    EmbeddedAssets assets = make_embedded_assets();
    const std::string index = dist("index.html"), script = dist("main.js"), logo = dist("logo.png");
    // A query or a fragment ends the path, whichever comes first. Escapes are decoded before the
    // lookup, so "%2E" becomes a dot, and "%5C" a backslash that then counts as a slash.
    struct Case {
        const char* url;
        const std::string* body;
        const char* type;
    } cases[] = {
        {"shell://localhost", &index, "text/html"},
        {"shell://localhost/", &index, "text/html"},
        {"http://shell.localhost/", &index, "text/html"},
        {"shell://localhost/main.js?x=1#y", &script, "text/javascript"},
        {"shell://localhost/main.js#y?x", &script, "text/javascript"},
        {"shell://localhost/logo.png/", &logo, "image/png"},
        {"shell://localhost/index", &index, "text/html"},
        {"shell://localhost/settings/profile", &index, "text/html"},
        // The fallback document's content decides over the requested extension.
        {"shell://localhost/missing.css", &index, "text/html"},
        {"shell://localhost/main%2Ejs", &script, "text/javascript"},
        {"shell://localhost/.%5Cmain.js", &script, "text/javascript"},
        {"shell://localhost//./main.js", &script, "text/javascript"},
        // ".." is never resolved: no escape from the table, just the fallback.
        {"shell://localhost/x/../main.js", &index, "text/html"},
        {"shell://localhost/%FF%FE", &index, "text/html"},
    };
    for (const auto& c : cases) {
        AssetResponse r = serve_asset(assets, c.url, "https://www.quillmate.app");
        EXPECT_EQ(r.status, 200) << c.url;
        // Compared inside `EXPECT_TRUE`, so a failure does not print whole files, the PNG among
        // them.
        EXPECT_TRUE(r.body == *c.body) << c.url;
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.url;
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "https://www.quillmate.app") << c.url;
        EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>") << c.url;
    }
}

TEST(EmbeddedAssets, KeysAndContentTypes) {
    EXPECT_EQ(asset_key("css\\site.css"), asset_key("/css/site.css"));
    EXPECT_EQ(asset_key("css\\site.css"), "/css/site.css");
    EXPECT_EQ(asset_key("./a//b/./c"), "/a/b/c");
    // ".." stays in the key as an ordinary segment, so it matches no entry by climbing.
    EXPECT_EQ(asset_key("a/../b"), "/a/../b");

    // Content that is recognised wins over the extension, as with a GIF named x.txt, except for
    // svg. Extensions match in either case, and a name without one falls back to text/html.
    struct Case {
        const char* path;
        std::string content;
        const char* type;
    } cases[] = {
        {"x.css", "body{}", "text/css"},
        {"x.mjs", "export {}", "text/javascript"},
        {"x.jsonld", "{}", "application/ld+json"},
        {"x.ICO", "", "image/vnd.microsoft.icon"},
        {"noextension", "plain", "text/html"},
        {"x.svg", "<html >", "image/svg+xml"},  // never sniffed
        {"x.txt", "  <!DOCTYPE HTML>", "text/html"},
        {"x.txt", std::string("GIF89a..."), "image/gif"},
        {"x.js", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"x.txt", "<body", "text/plain"},  // a tag needs its terminator
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type(c.path, c.content), c.type) << c.path;
}

// A Brotli stream holding `data` uncompressed (WBITS 16, one meta-block of at most 64 KiB).
std::vector<unsigned char> stored_stream(const std::string& data) {
    // The format stores the length minus one, so `data` must not be empty: 0 - 1 would wrap
    // around. 65536 bytes give 65535, the largest value that fits the 16 bits.
    uint32_t m = static_cast<uint32_t>(data.size() - 1);
    // bits: WBITS '0', ISLAST 0, MNIBBLES 0 (4 nibbles), MLEN-1 (16 bits), ISUNCOMPRESSED 1
    uint32_t bits = (m << 4) | (1u << 20);
    // The lowest byte goes first. For the 3 bytes of "a{}", m is 2 and the bits are 0x100020,
    // which gives 0x20, 0x00, 0x10.
    std::vector<unsigned char> out{static_cast<unsigned char>(bits),
                                   static_cast<unsigned char>(bits >> 8),
                                   static_cast<unsigned char>(bits >> 16)};
    out.insert(out.end(), data.begin(), data.end());
    // Two set bits: this is the last block, and it is empty.
    out.push_back(0x03);
    return out;
}

TEST(EmbeddedAssets, TableWithoutIndexAnswers500) {
    auto stream = stored_stream("a{}");
    // The 3 is the unpacked length of "a{}". There is no /index.html here, so the fallback has
    // nothing to serve.
    EmbeddedAssets assets({{"/site.css", stream, 3}}, {});
    AssetResponse ok = serve_asset(assets, "shell://localhost/site.css", "null");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "a{}");
    EXPECT_EQ(header(ok, "Content-Type"), "text/css");

    AssetResponse missing = serve_asset(assets, "shell://localhost/deep/missing.js?q", "null");
    EXPECT_EQ(missing.status, 500);
    // The text names the path that was asked for, without its leading slash and query, and not the
    // missing index.
    EXPECT_EQ(missing.body, "asset not found: deep/missing.js");
    EXPECT_EQ(header(missing, "Content-Type"), "text/plain");
    EXPECT_EQ(header(missing, "Access-Control-Allow-Origin"), "null");
    EXPECT_EQ(serve_asset(assets, "shell://localhost/", "null").body,
              "asset not found: index.html");
}

}  // namespace
}  // namespace qm::config
