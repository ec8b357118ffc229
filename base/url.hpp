#pragma once
// A small absolute-URL parser for the schemes this program meets (http, https, custom
// schemes, mailto, file). It normalises the way browsers do for the parts we compare:
// scheme and host are lower-cased, a default port is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm {

struct Url {
    std::string scheme;            // lower case, without ':'
    std::string userinfo;          // as written, without '@'
    std::string host;              // lower case; brackets kept for IPv6 literals
    std::optional<uint16_t> port;  // absent when not written or equal to the scheme default
    bool has_authority = false;    // "//" followed the scheme
    std::string path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    [[nodiscard]] static Result<Url> parse(std::string_view text);

    // The serialised form: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
    [[nodiscard]] std::string str() const;
    // "scheme://host[:port]" for URLs with a host, "null" otherwise.
    [[nodiscard]] std::string origin() const;
    // host with ":port" when a non-default port is set.
    [[nodiscard]] std::string host_port() const;
    [[nodiscard]] uint16_t effective_port() const;
};

[[nodiscard]] std::optional<uint16_t> default_port(std::string_view scheme);

// The scheme of a URL that Url::parse refuses only for a host outside ASCII, which it leaves to
// IDNA mapping; nullopt for any other text. Enough to know where such a link would lead: never
// to an ASCII host compared as written.
[[nodiscard]] std::optional<std::string> international_host_scheme(std::string_view text);

// The path of a URL text as written: after the authority, before '?' or '#', still encoded.
[[nodiscard]] std::string_view raw_path(std::string_view url);

// A decimal unsigned 32-bit number with nothing else around it (no sign, no spaces).
[[nodiscard]] std::optional<uint32_t> parse_u32(std::string_view text);

// Percent-decoding to raw bytes; malformed escapes are kept literally.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Percent-encodes everything except the unreserved set of RFC 3986 (like encodeURIComponent,
// which also keeps !'()*).
[[nodiscard]] std::string percent_encode_component(std::string_view text);

}  // namespace qm
