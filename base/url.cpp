#include "base/url.hpp"

#include <algorithm>
#include <cctype>

namespace qm {
namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool forbidden_host_char(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' ||
           c == '%' || c == '\\' || c == '"' || c == '{' || c == '}' || c == '`';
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

Result<Url> Url::parse(std::string_view text) {
    // Browsers strip surrounding C0 control characters and spaces before parsing.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);

    auto colon = text.find(':');
    if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
        return fail("relative URL without a base");
    }
    Url url;
    url.scheme = to_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const bool special = default_port(url.scheme).has_value() || url.scheme == "file";
    std::string normalised(rest);
    if (special) {
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
    }
    rest = normalised;
    if (rest.starts_with("//")) {
        url.has_authority = true;
        rest.remove_prefix(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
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
            }
        } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (std::any_of(host.begin(), host.end(), forbidden_host_char) && !host.starts_with('[')) {
            return fail("invalid domain character");
        }
        if (host.empty() && special && url.scheme != "file")
            return fail("empty host");
        url.host = special ? to_lower(host) : std::string(host);
        if (!port.empty()) {
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                })) {
                return fail("invalid port number");
            }
            unsigned long value = std::stoul(std::string(port));
            if (value > 65535)
                return fail("invalid port number");
            if (default_port(url.scheme) != static_cast<uint16_t>(value)) {
                url.port = static_cast<uint16_t>(value);
            }
        }
        url.path = std::string(rest);
        if (special && url.path.empty())
            url.path = "/";
    } else {
        if (special && url.scheme != "file")
            return fail("empty host");
        url.path = std::string(rest);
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
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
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
