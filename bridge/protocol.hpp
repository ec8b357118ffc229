#pragma once
// The requests of the page bridge as they come in: the `ipc` scheme's and the message channel's.
// Pure functions, so every text a malformed request gets is testable here; the replies are in
// bridge/replies.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/invoke.hpp"
#include "shell/types.hpp"

namespace qm::bridge {

// One page call, whichever way it came.
struct BridgeRequest {
    std::string command;
    std::string invoke_key;
    std::string origin_url;  // Origin header, or the page URL for the message channel
    uint32_t callback = 0;
    uint32_t error = 0;
    InvokeBody body;
    shell::Headers headers;
    bool custom_protocol_blocked = false;
    // Set when the payload could not be taken as it came (nested too deep): the call is answered
    // with this text once its key has been checked.
    std::optional<std::string> body_error;
};

// Reads a POST of the `ipc` scheme; the error is the page-facing text.
[[nodiscard]] Result<BridgeRequest> parse_scheme_request(shell::SchemeRequest request);
// Reads a message-channel text; the error is the parser's message.
[[nodiscard]] Result<BridgeRequest> parse_message(std::string_view text, std::string page_url);

// Constant-time comparison for the invoke key: the time taken depends only on the lengths.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b);

}  // namespace qm::bridge
