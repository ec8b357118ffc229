#include "base/url_host.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"

namespace qm::url_detail {
namespace {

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

}  // namespace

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
namespace {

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

}  // namespace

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

}  // namespace qm::url_detail
