/*
 * Splits URL text into components, writes them back, and offers smaller helpers for raw paths,
 * numbers and percent-encoding. Parsing strips the input, takes the scheme, cuts off fragment and
 * query, and hands host and port to read_authority, which uses the url_detail helpers. Url::parse
 * then writes the result out, parses that text again and accepts the URL when both readings agree.
 * A change to the parser must therefore be matched in Url::str.
 */
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/text.hpp"
#include "base/url_host.hpp"

namespace qm {
namespace {

using url_detail::Domains;
using url_detail::hex_value;
using url_detail::kInternationalHost;
using url_detail::parse_domain;
using url_detail::parse_ipv6;
using url_detail::parse_opaque_host;
using url_detail::parse_port;

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool is_special(std::string_view scheme) {
    // "file" has no default port, so it must be named separately.
    return default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

// Compares exactly, so the scheme must be in lower case, as the parser stores it.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// As browsers do: surrounding C0 controls and spaces go, and so does every tab and newline
// inside.
static std::string strip_input(std::string_view input) {
    // The cast keeps bytes from 0x80 up from counting as negative, and so as blanks, where char is
    // signed.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    }
    return text;
}

// The authority (userinfo, host, port) and the path after it, into `url`.
static Result<void> read_authority(Url& url, std::string_view authority, std::string_view rest,
                                   Domains domains) {
    const bool special = is_special(url.scheme);
    const bool file = url.scheme == "file";
    // The last '@' ends the userinfo: "a@b@c" has userinfo "a@b" and host "c".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (file)
            return fail("invalid host character");
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }

    // Host and port: the first ':' outside brackets ends the host, and the port is digits
    // alone, so "a:b:" is no URL at all.
    std::string_view host = authority, port;
    // Tells "host:" from "host", as `port` is empty for both.
    bool port_follows = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return fail("invalid IPv6 address");
        // The brackets stay on, because the choice of host parser below looks for the opening one.
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return fail("invalid port number");
            port = after.substr(1);
            port_follows = true;
        }
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        port_follows = true;
    }

    // A file URL's IPv6 host keeps its colons inside the brackets; any other colon names a port
    // or a drive.
    if (file && port_follows) {
        // "file://C:/x" names a drive, not a host.
        if (authority.size() == 2 && std::isalpha(static_cast<unsigned char>(authority[0])) &&
            authority[1] == ':') {
            url.path = "/" + std::string(authority) + std::string(rest);
            return {};
        }
        return fail("invalid host character");
    }

    if (host.starts_with('[')) {
        // The closing bracket was found above, so the size is at least 2 and the subtraction
        // cannot wrap.
        url.host = QM_TRY(parse_ipv6(host.substr(1, host.size() - 2)));
    } else if (special) {
        // Only file may leave the host out among the special schemes.
        if (host.empty() && !file)
            return fail("empty host");
        if (!host.empty())
            url.host = QM_TRY(parse_domain(host, domains));
        if (file && url.host == "localhost")
            url.host.clear();
    } else {
        url.host = QM_TRY(parse_opaque_host(host));
    }
    // "sc://@/" and "sc://:/" announce a host and give none.
    if (url.host.empty() && (at != std::string_view::npos || port_follows))
        return fail("empty host");

    url.port = QM_TRY(parse_port(port, url.scheme));
    url.path = std::string(rest);
    if (special && url.path.empty())
        url.path = "/";
    return {};
}

// Does one reading without the round-trip check; `domains` passes through to the parser of
// special-scheme hosts.
static Result<Url> parse_components(std::string_view input, Domains domains = Domains::ascii) {
    std::string text = strip_input(input);

    // The scheme; without one there is nothing to resolve against.
    auto colon = text.find(':');
    // "/a:b" is refused here too, because a scheme cannot contain '/'.
    if (colon == std::string::npos || !valid_scheme(std::string_view(text).substr(0, colon))) {
        return fail("relative URL without a base");
    }
    Url url;
    url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    const bool special = is_special(url.scheme);
    const bool file = url.scheme == "file";

    // Fragment, then query: '#' ends everything, '?' ends the path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Backslashes count as slashes in special schemes, but those in the query or fragment stay, as
    // both are already cut off. From here `rest` points into this copy, which must live until the
    // components are stored.
    std::string normalised(rest);
    if (special)
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
    rest = normalised;

    // Where an authority starts. Special schemes other than file take one whatever the number
    // of slashes, even none ("http:host" is http://host/).
    bool authority_follows = false;
    if (special && !file) {
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        authority_follows = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        authority_follows = true;
    }
    if (!authority_follows) {
        // "mailto:a@b" ends here with path "a@b"; the '@' has no meaning without an authority.
        url.path = std::string(rest);
        if (file && url.path.empty())
            url.path = "/";
        return url;
    }

    url.has_authority = true;
    // The slash stays with `rest`, so the path begins with it: "h:8/a" splits into "h:8" and "/a".
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    QM_TRY(read_authority(url, authority, rest, domains));
    return url;
}

std::optional<std::string> international_host_scheme(std::string_view text) {
    // A URL that parses, or fails for another reason, has no answer here. The test is on the
    // message text, so Url::parse must pass that error on unchanged.
    auto url = Url::parse(text);
    if (url || url.error().message != kInternationalHost)
        return std::nullopt;
    // Read again with the host's bytes kept: the URL then parses exactly when its host was the
    // one thing wrong with it.
    auto any = parse_components(text, Domains::any);
    if (!any)
        return std::nullopt;
    return any->scheme;
}

Result<Url> Url::parse(std::string_view input) {
    auto url = parse_components(input);
    if (!url)
        return url;
    // Whatever this program compares or sends on must read back the same; a URL whose own
    // serialisation parses differently is one we cannot judge.
    auto again = parse_components(url->str());
    if (!again || again->scheme != url->scheme || again->host != url->host ||
        again->port != url->port || again->userinfo != url->userinfo || again->path != url->path ||
        again->query != url->query || again->fragment != url->fragment) {
        return fail("URL does not survive its own serialisation");
    }
    return url;
}

std::string Url::host_port() const {
    return port ? host + ":" + std::to_string(*port) : host;
}

uint16_t Url::effective_port() const {
    if (port)
        return *port;
    // 0 stands for a scheme without a default port, such as file.
    return default_port(scheme).value_or(0);
}

std::string Url::str() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!userinfo.empty())
            out += userinfo + "@";
        out += host_port();
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // A file URL without a host, for one, has the opaque origin "null".
    if (!has_authority || host.empty())
        return "null";
    return scheme + "://" + host_port();
}

// Works on the text as given, without parsing or decoding it, and returns a view into it.
std::string_view raw_path(std::string_view url) {
    size_t start = 0;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        start = url.find_first_of("/?#", scheme_end + 3);
        if (start == std::string_view::npos)
            return {};
    }
    std::string_view rest = url.substr(start);
    return rest.substr(0, rest.find_first_of("?#"));
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    // Ten digits hold the largest value, 4294967295, and cannot overflow the 64-bit sum;
    // 4294967296 also has ten and is refused after the loop. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Decodes once, so "%2541" gives "%41". A '+' stays as it is, and the result may hold a NUL or
// invalid UTF-8.
std::string percent_decode(std::string_view text) {
    auto hex = hex_value;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, as in "100%" or "%zz".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string percent_encode_component(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Keeps the punctuation that JavaScript's encodeURIComponent keeps. Other bytes are
        // written one by one: '/' is 0x2F and becomes "%2F", and '%' itself becomes "%25", so
        // percent_decode restores the text.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' ||
            c == '\'' || c == '(' || c == ')' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace qm
