#pragma once
// How answers reach the page half of the bridge: the reply of the `ipc` scheme, and every script
// text the shell evaluates in a page (callback runs, channel messages and their end, fetches of
// parked payloads, console errors). The page-side names appear in this file only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/reply.hpp"
#include "shell/scheme_request.hpp"

namespace qm::bridge {

class ParkedPayloads;

// The bridge's own command that hands a parked payload to the page.
inline constexpr const char* kChannelFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";
inline constexpr const char* kChannelFetchPlugin = "__SHELL_CHANNEL__";
inline constexpr const char* kChannelIdHeader = "Shell-Channel-Id";

// Inline limits: larger payloads are parked and fetched as a request body.
inline constexpr size_t kInlineJsonLimit = 8192;
inline constexpr size_t kInlineBytesLimit = 1024;
// Objects and arrays longer than this are evaluated through JSON.parse of a string literal.
inline constexpr size_t kJsonParseThreshold = 10240;

// The answer to a scheme request that never reaches dispatch (OPTIONS, wrong method).
[[nodiscard]] std::optional<shell::SchemeResponse> scheme_preflight(
    const shell::SchemeRequest& request);
// A 500 reply with a plain-text body.
[[nodiscard]] shell::SchemeResponse scheme_failure(std::string text);
// A 403 reply with nothing in it: for a call that did not come from the shell's own scripts.
[[nodiscard]] shell::SchemeResponse scheme_refused();
// A command's reply as the scheme's response.
[[nodiscard]] shell::SchemeResponse scheme_reply(InvokeReply reply);

// `runCallback(<id>, <value>)` with the value as evaluated JSON: the JSON.parse form for large
// objects and arrays.
[[nodiscard]] std::string run_callback_script(uint32_t id, const Json& value);

// What the page is told for a reply that came by the message transport. Large results are
// parked in `parked` and fetched as a request body instead of travelling as script text,
// except for the fetch itself and when the page reported its scheme blocked.
struct MessageReplyTo {
    uint32_t callback = 0;
    uint32_t error = 0;
    bool custom_protocol_blocked = false;
    bool is_fetch = false;
    uint64_t document = 0;  // the page that called, whose parked payloads go with it
};
[[nodiscard]] std::string message_reply_script(InvokeReply reply, const MessageReplyTo& to,
                                               ParkedPayloads& parked);

// Channel message `index` for page callback `callback`: inline when small, else parked in
// `parked` and fetched by the page.
[[nodiscard]] std::string channel_message_script(uint32_t callback, uint32_t index,
                                                 InvokeReply payload, ParkedPayloads& parked,
                                                 uint64_t document = 0);
// The end marker after `count` messages.
[[nodiscard]] std::string channel_end_script(uint32_t callback, uint32_t count);

[[nodiscard]] std::string console_error_script(std::string_view text);

// `script` made to run only in the document named `document` (see calling_document), checked in
// the page when it runs: the engine runs a script in whatever document is shown by the time it
// gets there, which may be the next one, whatever the shell knew when it sent it. Strict, so that
// no function the next page put in the way can read the script's text from its caller. Without a
// name, `script` as it is.
[[nodiscard]] std::string for_document(const std::optional<std::string>& document,
                                       std::string script);

}  // namespace qm::bridge
