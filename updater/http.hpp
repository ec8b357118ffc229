#pragma once
// The updater's view of HTTP: one GET at a time with a streamed body. The interface is small so
// that a platform may bring its own client; libcurl serves by default.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

namespace qm::updater {

inline constexpr const char* kUserAgent = "shell-updater/2.10.1";

// Header names are kept lower-cased, so a name given twice keeps its last value.
using HeaderMap = std::map<std::string, std::string>;

struct HttpClientConfig {
    std::string user_agent = kUserAgent;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Limit for the whole request, body included.
    std::optional<std::chrono::milliseconds> timeout;
    // Every request goes through this proxy when set.
    std::optional<std::string> proxy;
    // No proxy at all, not even one named by the environment.
    bool proxy_bypass = false;
    // Only https, for the request and for every redirect it follows.
    bool https_only = false;
    // A connection not made within this is given up.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A transfer that stays under `low_speed_bytes` a second for `low_speed_period`, waiting for
    // its head included, is given up: a link that died without closing, or that crawls, would
    // otherwise hold it for the rest of the session. No bound when the period is zero.
    uint64_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_period{0};
};

struct HttpResponseHead {
    int status = 0;
    // Header lines of the final response in arrival order, names as received.
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of a header, name compared without case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives one response. Either callback may return false to end the transfer early; that is
// not an error of the request.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual bool on_head(const HttpResponseHead& head) = 0;
    virtual bool on_data(std::span<const char> chunk) = 0;
    // Told before get returns a transport failure that the link itself may have caused (no
    // connection, a connection dropped or stalled, a name not resolved), so that another try
    // may go better; not for a refusal (a certificate, a redirect away from https).
    virtual void on_transient_failure() {}
};

class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Sends one GET, following redirects. on_head is called once, for the final response,
    // before any on_data; also when the body then breaks before its first byte, so that a
    // caller can tell a broken body from a request that got no answer. The error is the
    // client's description of a transport failure.
    [[nodiscard]] virtual Result<void> get(const std::string& url, const HeaderMap& headers,
                                           HttpHandler& handler) = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<HttpSession>> build(
        const HttpClientConfig& config) = 0;
};

[[nodiscard]] std::shared_ptr<HttpClient> make_curl_http_client();

// Standard reason phrase of a status code, "<unknown status code>" when there is none.
[[nodiscard]] std::string_view reason_phrase(int status);
// A 2xx status: the only replies whose bodies the check and the download read.
[[nodiscard]] inline bool is_success(int status) {
    return status >= 200 && status <= 299;
}
// The refusal of a reply that outgrew its limit ("the update package is larger than …").
[[nodiscard]] inline std::string larger_than(const char* what, uint64_t limit) {
    return std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Content-Length as the progress callbacks see it: visible ASCII, an optional "+", decimal
// digits that fit in 64 bits; anything else is unknown.
[[nodiscard]] std::optional<uint64_t> parse_content_length(std::string_view value);

// The longest request limit: libcurl takes it as a `long`, 32 bits on Windows, and reads 0 as
// no limit at all. About 24.8 days.
inline constexpr uint64_t kMaxTimeoutMs = 2147483647;
// A caller's timeout in milliseconds, refused unless it is from 1 to kMaxTimeoutMs.
[[nodiscard]] Result<std::chrono::milliseconds> request_timeout(uint64_t milliseconds);
// The same rule for a limit a client is built with.
[[nodiscard]] Result<void> check_timeout(std::chrono::milliseconds timeout);

[[nodiscard]] bool is_valid_header_name(std::string_view name);
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// The text that goes on the wire for a URL: what the parser left raw but HTTP forbids
// (spaces, controls, non-ASCII, quotes, angle brackets, braces) percent-encoded.
[[nodiscard]] std::string request_url(const Url& url);

}  // namespace qm::updater
