#pragma once
// The host and port readers of the URL parser (base/url.cpp), in a file of their own; not for
// callers outside the parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm::url_detail {

inline constexpr const char* kInternationalHost = "international domain names are not supported";

// Whether a domain outside ASCII is refused (every URL this program compares or sends on) or
// kept as its bytes (only to learn where a link would lead).
enum class Domains { ascii, any };

// The value of a hexadecimal digit, or -1.
[[nodiscard]] int hex_value(char c);

// An IPv6 address between its brackets, in its shortest form with the brackets.
[[nodiscard]] Result<std::string> parse_ipv6(std::string_view in);
// The host of a URL of a special scheme: decoded, lower-cased, checked, and numbers read as
// the IPv4 address an engine would connect to.
[[nodiscard]] Result<std::string> parse_domain(std::string_view text, Domains domains);
// The host of another scheme, kept as written once checked.
[[nodiscard]] Result<std::string> parse_opaque_host(std::string_view text);
// Digits alone; none for an empty port or the scheme's default.
[[nodiscard]] Result<std::optional<uint16_t>> parse_port(std::string_view text,
                                                         std::string_view scheme);

}  // namespace qm::url_detail
