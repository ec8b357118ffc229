#include "updater/http.hpp"

#include "base/http_status.hpp"
#include "base/text.hpp"

namespace qm::updater {

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    std::string_view phrase = http_reason_phrase(status);
    return phrase.empty() ? "<unknown status code>" : phrase;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        if (c < 0x21 || c > 0x7E)
            return std::nullopt;
    }
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    uint64_t out = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (out > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

namespace {

std::unexpected<Error> timeout_out_of_range(const std::string& milliseconds) {
    return fail("invalid timeout of " + milliseconds + " ms: it must be from 1 to " +
                std::to_string(kMaxTimeoutMs) + " milliseconds");
}

}  // namespace

Result<std::chrono::milliseconds> request_timeout(uint64_t milliseconds) {
    if (milliseconds == 0 || milliseconds > kMaxTimeoutMs)
        return timeout_out_of_range(std::to_string(milliseconds));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

Result<void> check_timeout(std::chrono::milliseconds timeout) {
    auto count = timeout.count();
    if (count < 1 || static_cast<uint64_t>(count) > kMaxTimeoutMs)
        return timeout_out_of_range(std::to_string(count));
    return {};
}

bool is_valid_header_name(std::string_view name) {
    // RFC 9110 token characters.
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                  extra.find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    // Visible characters, space, tab and obsolete non-ASCII text; no control characters, so no
    // header can be smuggled in with a line break.
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

std::string request_url(const Url& url) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : url.str()) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qm::updater
