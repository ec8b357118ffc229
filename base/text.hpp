#pragma once
// Text helpers every layer shares: UTF-8 checks, UTF-8/UTF-16 conversion, Base64, ASCII case,
// HTTP header tokens, and the one JavaScript string literal writer.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, the way browsers decode.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// UTF-8 <-> UTF-16 for the Win32 API; texts with NUL are refused because the API would
// silently cut them short.
[[nodiscard]] Result<std::u16string> utf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);
inline constexpr const char* kNulRefusal = "strings passed to WinAPI cannot contain NULs";

// Standard Base64 with padding. The decoder requires the padding and refuses bits beyond the
// last byte; its messages name the offending byte and offset.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Without the spaces and tabs HTTP allows around a header value and its parts.
[[nodiscard]] std::string_view trim_ows(std::string_view text);
// A header value such as Content-Type's without its parameters: "application/pdf" of
// "application/pdf; name=a.pdf".
[[nodiscard]] std::string_view header_value_token(std::string_view value);
// Header names and similar tokens, compared without copying: HTTP folds ASCII case only.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
[[nodiscard]] bool iless(std::string_view a, std::string_view b);

enum class Quote { double_quote, single };
// The one JavaScript string literal writer: text that is valid UTF-8 (lossy otherwise) between
// the given quotes, that can neither end early nor close a surrounding <script>.
[[nodiscard]] std::string js_string_literal(std::string_view text,
                                            Quote quote = Quote::double_quote);

}  // namespace qm
