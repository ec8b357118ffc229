#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/text.hpp"

namespace qm {
namespace {

constexpr const char* kInternationalHost = "international domain names are not supported";

// Whether a domain outside ASCII is refused (every URL this program compares or sends on) or
// kept as its bytes (only to learn where a link would lead).
enum class Domains { ascii, any };

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

// Code points no host may hold, as web engines define them; '%' is left to the caller because
// opaque hosts keep their escapes while domains are decoded first.
bool forbidden_host_code_point(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One part of an IPv4 address: decimal, 0x-prefixed hex or 0-prefixed octal. Values past
// 2^32 saturate; the caller refuses them anyway.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// A domain whose last label is a number is an IPv4 address, and must then be a valid one:
// engines never look such a name up.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return fail("invalid IPv4 address");
    }
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
        return fail("invalid IPv4 address");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty())
            out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// The text between the brackets of an IPv6 literal, returned in its shortest form with the
// brackets, so that equal addresses compare equal as text.
// The dotted IPv4 address that ends an IPv6 one, from `i` on, into the two pieces from `piece`.
// False when it is not four decimal parts of 0-255 without leading zeros.
bool read_embedded_ipv4(std::string_view in, size_t i, std::array<uint16_t, 8>& pieces,
                        size_t& piece) {
    int seen = 0;
    while (i < in.size()) {
        int part = -1;
        if (seen > 0) {
            if (in[i] != '.' || seen >= 4)
                return false;
            ++i;
        }
        if (i >= in.size() || in[i] < '0' || in[i] > '9')
            return false;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
            int digit = in[i] - '0';
            if (part == 0)
                return false;
            part = part < 0 ? digit : part * 10 + digit;
            if (part > 255)
                return false;
            ++i;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4)
            ++piece;
    }
    return seen == 4;
}

// The eight 16-bit pieces of an IPv6 address between its brackets.
Result<std::array<uint16_t, 8>> read_ipv6_pieces(std::string_view in) {
    auto bad = [] { return fail("invalid IPv6 address"); };
    std::array<uint16_t, 8> pieces{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t i = 0;
    if (in.starts_with(':')) {
        if (!in.starts_with("::"))
            return bad();
        i = 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8)
            return bad();
        if (in[i] == ':') {
            if (compress)
                return bad();
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[i]));
            ++i;
            ++length;
        }
        if (i < in.size() && in[i] == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece > 6 || !read_embedded_ipv4(in, i - length, pieces, piece))
                return bad();
            break;
        }
        if (i < in.size()) {
            if (in[i] != ':')
                return bad();
            ++i;
            if (i >= in.size())
                return bad();
        } else if (length == 0) {
            return bad();
        }
        pieces[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return pieces;
}

// The address in its shortest form, in brackets: the first longest run of two or more zero
// pieces is written as "::".
std::string write_ipv6(const std::array<uint16_t, 8>& pieces) {
    size_t best_start = 8, best_length = 1;
    for (size_t start = 0; start < 8;) {
        size_t end = start;
        while (end < 8 && pieces[end] == 0)
            ++end;
        if (end - start > best_length) {
            best_start = start;
            best_length = end - start;
        }
        start = end == start ? start + 1 : end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (size_t p = 0; p < 8; ++p) {
        if (p == best_start) {
            out += p == 0 ? "::" : ":";
            p += best_length - 1;
            continue;
        }
        std::string hex;
        for (uint16_t v = pieces[p]; v != 0 || hex.empty(); v = static_cast<uint16_t>(v >> 4))
            hex.insert(hex.begin(), digits[v & 15]);
        out += hex;
        if (p != 7)
            out += ':';
    }
    return out + "]";
}

Result<std::string> parse_ipv6(std::string_view in) {
    return write_ipv6(QM_TRY(read_ipv6_pieces(in)));
}

// The host of a URL of a special scheme: decoded, lower-cased, checked, and numbers read as
// the IPv4 address an engine would connect to.
Result<std::string> parse_domain(std::string_view text, Domains domains) {
    std::string domain = ascii_lower(percent_decode(text));
    if (domain.empty())
        return fail("empty host");
    for (unsigned char c : domain) {
        // Names outside ASCII need IDNA mapping, which this parser leaves out: such a host is
        // refused rather than compared in a form the engine would not use.
        if (c >= 0x80) {
            if (domains == Domains::ascii)
                return fail(kInternationalHost);
            continue;
        }
        if (forbidden_domain_code_point(c))
            return fail("invalid domain character");
    }
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

Result<std::string> parse_opaque_host(std::string_view text) {
    for (unsigned char c : text) {
        if (forbidden_host_code_point(c) || c < 0x20 || c >= 0x7F)
            return fail("invalid host character");
    }
    return std::string(text);
}

Result<std::optional<uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
    if (text.empty())
        return std::optional<uint16_t>{};
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return fail("invalid port number");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535)
            return fail("invalid port number");
    }
    if (default_port(scheme) == static_cast<uint16_t>(value))
        return std::optional<uint16_t>{};
    return std::optional<uint16_t>{static_cast<uint16_t>(value)};
}

}  // namespace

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
    bool port_follows = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return fail("invalid IPv6 address");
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
        url.host = QM_TRY(parse_ipv6(host.substr(1, host.size() - 2)));
    } else if (special) {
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

static Result<Url> parse_components(std::string_view input, Domains domains = Domains::ascii) {
    std::string text = strip_input(input);

    // The scheme; without one there is nothing to resolve against.
    auto colon = text.find(':');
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
        url.path = std::string(rest);
        if (file && url.path.empty())
            url.path = "/";
        return url;
    }

    url.has_authority = true;
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    QM_TRY(read_authority(url, authority, rest, domains));
    return url;
}

std::optional<std::string> international_host_scheme(std::string_view text) {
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
    if (!has_authority || host.empty())
        return "null";
    return scheme + "://" + host_port();
}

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

std::string percent_decode(std::string_view text) {
    auto hex = hex_value;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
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
