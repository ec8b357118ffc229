#pragma once
// The wire forms of the page bridge: requests of the `ipc` scheme and of the message channel,
// and the replies on both. Pure functions, so every text the page can see is testable here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"
#include "shell/types.hpp"

namespace qm::bridge {

enum class Transport { custom_scheme, message };

// One page call, whichever way it came.
struct BridgeRequest {
    std::string command;
    std::string invoke_key;
    std::string origin_url;  // Origin header, or the page URL for the message channel
    uint32_t callback = 0;
    uint32_t error = 0;
    shell::InvokeBody body;
    shell::Headers headers;
    Transport transport = Transport::custom_scheme;
    bool custom_protocol_blocked = false;
    // Set when the payload could not be taken as it came (nested too deep): the call is answered
    // with this text once its key has been checked.
    std::optional<std::string> body_error;
};

// The answer to a scheme request that never reaches dispatch (OPTIONS, wrong method).
[[nodiscard]] std::optional<shell::SchemeResponse> scheme_preflight(
    const shell::SchemeRequest& request);
// A 500 reply with a plain-text body.
[[nodiscard]] shell::SchemeResponse scheme_failure(std::string text);
// Reads a POST of the `ipc` scheme; the error is the page-facing text.
[[nodiscard]] Result<BridgeRequest> parse_scheme_request(const shell::SchemeRequest& request);
// Reads a message-channel text; the error is the parser's message.
[[nodiscard]] Result<BridgeRequest> parse_message(std::string_view text, std::string page_url);

// A command's reply as the scheme's response.
[[nodiscard]] shell::SchemeResponse scheme_reply(shell::InvokeReply reply);

// `runCallback(<id>, <value>)` with the value as the evaluated JSON: the JSON.parse form for
// large objects and arrays.
[[nodiscard]] std::string run_callback_script(uint32_t id, const Json& value);
[[nodiscard]] std::string single_quoted(std::string_view text);

// Constant-time comparison for the invoke key: the time taken depends only on the lengths.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b);

inline constexpr size_t kJsonParseThreshold = 10240;

}  // namespace qm::bridge
