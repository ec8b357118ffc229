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
#include "shell/scheme_request.hpp"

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

// The most a page call may send: its arguments, as JSON text or bytes. Pages send a few hundred
// bytes (window operations, a path, an update's id); large data only ever flows the other way,
// in replies and channels.
inline constexpr size_t kMaxRequestBytes = 1024 * 1024;

// Why a request is not taken. `wrong_key`: it did not come from the scripts the shell put into
// this page; such a request learns nothing, not even that its key was wrong. Otherwise `text`
// is what the page is told.
struct Refusal {
    bool wrong_key = false;
    std::string text;
};
template <class T>
using Admitted = std::expected<T, Refusal>;

// An `ipc` POST up to its body: the key (compared first, in constant time, with `invoke_key`),
// then the other headers. `content_type` says how take_scheme_body reads the body.
struct SchemeHead {
    BridgeRequest request;
    std::string content_type;
};
[[nodiscard]] Admitted<SchemeHead> parse_scheme_head(shell::SchemeRequest& request,
                                                     std::string_view invoke_key);
// The call with its body; the error is the page-facing text.
[[nodiscard]] Result<BridgeRequest> take_scheme_body(SchemeHead head, std::string body);

// Reads a message-channel text. The key is read and compared before the payload is looked at:
// it must come before the payload, as the shell's own page scripts send it. A message larger
// than `limit` is answered with a refusal once its key is known good, its payload never read.
// Other refusals carry the parser's message.
[[nodiscard]] Admitted<BridgeRequest> parse_message(std::string_view text, std::string page_url,
                                                    std::string_view invoke_key,
                                                    size_t limit = kMaxRequestBytes);

// The name the page's scripts give their document (32 hexadecimal digits), sent with every call:
// on the scheme as this header, by message in the field `__SHELL_DOCUMENT__`, which the request
// carries on as this header too. What the shell evaluates for the call runs only in a document
// of that name (see for_document).
inline constexpr const char* kDocumentHeader = "Shell-Document";
// The calling document's name, when the call carries a well-formed one.
[[nodiscard]] std::optional<std::string> calling_document(const shell::Headers& headers);

// Constant-time comparison for the invoke key: the time taken depends only on the lengths.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b);

}  // namespace qm::bridge
