/*
 * Turns the outcome of a command into what the page receives: a response for a call made over the
 * scheme, or script text to evaluate for one made by message. Scripts are built in layers, with
 * run_callback innermost and the value passed in as ready-made script text. Small results travel
 * inside the script; larger ones may be parked in ParkedPayloads, and the script then carries only
 * an id with which the page fetches them. Nothing is sent or evaluated here, and the one state
 * touched is the parked store handed in by the caller.
 */
#include "bridge/replies.hpp"

#include "base/text.hpp"
#include "bridge/parked.hpp"

namespace qm::bridge {
namespace {

using shell::SchemeResponse;

// Added to refusals and failures too: without the first header the browser would keep the response
// from a page of another origin, and without the second the page's script could not read
// Shell-Response.
void add_access_control(SchemeResponse& response) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    response.headers.emplace_back("Access-Control-Expose-Headers", "Shell-Response");
}

// The one call of the page's callback table; `value` is a script expression.
std::string run_callback(uint32_t callback, std::string_view value) {
    std::string out = "window.__SHELL_INTERNALS__.runCallback(";
    // The 16 spare characters cover an id of up to 10 digits, the comma and space, and the closing
    // bracket.
    out.reserve(out.size() + value.size() + 16);
    out += std::to_string(callback);
    out += ", ";
    out += value;
    out += ')';
    return out;
}

// `new Uint8Array([..]).buffer`
std::string array_buffer(const std::string& bytes) {
    std::string out = "new Uint8Array([";
    // A byte takes at most three digits and a comma, hence four characters each.
    out.reserve(out.size() + bytes.size() * 4 + 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ',';
        // Through unsigned char, so that the byte 0xff is written as 255 and not as -1 where char
        // is signed.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]).buffer";
}

// A parked message arrives only when its fetch ends, so a later inline one can overtake it; the
// index tells the page where each belongs.
std::string channel_message(std::string_view value, uint32_t index) {
    return "{ message: " + std::string(value) + ", index: " + std::to_string(index) + " }";
}

// Fetches parked payload `data_id` and hands it to `callback`, wrapped as channel message
// `index` when one is given.
std::string fetch_parked_script(uint32_t callback, uint32_t data_id,
                                std::optional<uint32_t> index) {
    // `response` is the parameter of the arrow function below, so index 3 gives `{ message:
    // response, index: 3 }`.
    std::string value = index ? channel_message("response", *index) : "response";
    return std::string("window.__SHELL_INTERNALS__.invoke('") + kChannelFetchCommand +
           "', null, { headers: { '" + kChannelIdHeader + "': '" + std::to_string(data_id) +
           "' } }).then((response) => " + run_callback(callback, value) + ").catch(console.error)";
}

// The JSON text of a result, made once: a json reply becomes a json_text reply, so that a
// parked one is not written a second time when the page fetches it.
const std::string& result_text(InvokeReply& reply) {
    // The returned reference points into `reply`, so it must not be read once the reply has been
    // moved into the parked store.
    if (reply.kind == InvokeReply::Kind::json) {
        reply.bytes = json_text(reply.value);
        reply.value = nullptr;
        reply.kind = InvokeReply::Kind::json_text;
    }
    return reply.bytes;
}

// An object or an array: JSON text never starts with a bracket otherwise.
bool is_structured(std::string_view text) {
    return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// The length test is strict: 10240 characters are still evaluated as an expression, 10241 go
// through JSON.parse, which engines read faster than a large literal. Long strings and numbers
// keep the plain form.
std::string run_callback_text(uint32_t id, const std::string& text) {
    if (is_structured(text) && text.size() > kJsonParseThreshold) {
        std::string literal = js_string_literal(text, Quote::single);
        // Engines cap string length near 2^30; past it the literal form cannot be used at all.
        if (literal.size() < (size_t{1} << 30) - 2)
            return run_callback(id, "JSON.parse(" + literal + ")");
    }
    return run_callback(id, text);
}

}  // namespace

// An empty result means the request is a POST and the caller has to handle it; otherwise the
// response is complete.
std::optional<SchemeResponse> scheme_preflight(const shell::SchemeRequest& request) {
    if (request.method == "POST")
        return std::nullopt;
    SchemeResponse response;
    if (request.method == "OPTIONS") {
        add_access_control(response);
        // The call's key and callback data travel in headers of their own, which the browser sends
        // only after a preflight has allowed them.
        response.headers.emplace_back("Access-Control-Allow-Headers", "*");
        return response;
    }
    response.status = 405;
    response.headers.emplace_back("Content-Type", "text/plain");
    add_access_control(response);
    response.body = "only POST and OPTIONS are allowed";
    return response;
}

SchemeResponse scheme_refused() {
    SchemeResponse response;
    response.status = 403;
    add_access_control(response);
    return response;
}

// No Shell-Response header here, unlike scheme_reply, where a command's own rejection is marked by
// that header and the status is left alone.
SchemeResponse scheme_failure(std::string text) {
    SchemeResponse response;
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    add_access_control(response);
    response.body = std::move(text);
    return response;
}

SchemeResponse scheme_reply(InvokeReply reply) {
    SchemeResponse response;
    bool ok = reply.kind != InvokeReply::Kind::error;
    response.headers.emplace_back("Shell-Response", ok ? "ok" : "error");
    if (reply.kind == InvokeReply::Kind::bytes) {
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        // Moved, not copied: a large result is written to fresh memory at a few hundred MiB/s.
        response.body = std::move(reply.bytes);
    } else {
        response.headers.emplace_back("Content-Type", "application/json");
        // An error also takes the json_text(value) branch, since its content is in `value` and its
        // `bytes` are empty.
        response.body = reply.kind == InvokeReply::Kind::json_text ? std::move(reply.bytes)
                                                                   : json_text(reply.value);
    }
    add_access_control(response);
    return response;
}

std::string run_callback_script(uint32_t id, const Json& value) {
    return run_callback_text(id, json_text(value));
}

// Errors are settled first and never parked, whatever their size. Bytes and JSON text then each
// have their own limit.
std::string message_reply_script(InvokeReply reply, const MessageReplyTo& to,
                                 ParkedPayloads& parked) {
    if (reply.kind == InvokeReply::Kind::error)
        return run_callback_script(to.error, reply.value);
    // Parking the answer to a fetch would only send the page off to fetch again, without end.
    bool may_park = !to.is_fetch && !to.custom_protocol_blocked;
    if (reply.kind == InvokeReply::Kind::bytes) {
        if (to.custom_protocol_blocked) {
            // The page cannot fetch: the bytes go inline as a JSON array of byte values.
            Json bytes = Json::array();
            for (unsigned char c : reply.bytes)
                bytes.push_back(c);
            return run_callback_script(to.callback, bytes);
        }
        // 1023 bytes go inline and 1024 are parked. The reply to a fetch falls through to the
        // inline form at any size.
        if (may_park && reply.bytes.size() >= kInlineBytesLimit)
            return fetch_parked_script(to.callback, parked.park(std::move(reply), to.document),
                                       std::nullopt);
        return run_callback(to.callback, array_buffer(reply.bytes));
    }
    const std::string& text = result_text(reply);
    // Only objects and arrays are parked, so a string of 20000 characters still goes inline. As
    // this limit is below kJsonParseThreshold, the JSON.parse form is reached from here only for a
    // fetch or a page whose scheme is blocked.
    if (may_park && is_structured(text) && text.size() >= kInlineJsonLimit)
        return fetch_parked_script(to.callback, parked.park(std::move(reply), to.document),
                                   std::nullopt);
    return run_callback_text(to.callback, text);
}

// Size alone decides here: a long string is parked like an object, unlike in message_reply_script.
std::string channel_message_script(uint32_t callback, uint32_t index, InvokeReply payload,
                                   ParkedPayloads& parked, uint64_t document) {
    if (payload.kind == InvokeReply::Kind::bytes) {
        if (payload.bytes.size() < kInlineBytesLimit)
            return run_callback(callback, channel_message(array_buffer(payload.bytes), index));
    } else {
        const std::string& text = result_text(payload);
        if (text.size() < kInlineJsonLimit)
            return run_callback(callback, channel_message(text, index));
    }
    return fetch_parked_script(callback, parked.park(std::move(payload), document), index);
}

// After messages numbered 0 to 2 the count is 3, so the marker takes the next index and the page
// can tell whether earlier messages are still to come.
std::string channel_end_script(uint32_t callback, uint32_t count) {
    return run_callback(callback, "{ end: true, index: " + std::to_string(count) + " }");
}

std::string console_error_script(std::string_view text) {
    return "console.error(" + js_string_literal(text) + ")";
}

std::string for_document(const std::optional<std::string>& document, std::string script) {
    if (!document)
        return script;
    // The name is 32 hexadecimal digits (calling_document), safe between quotes.
    std::string out =
        "(function () { \"use strict\"; const i = window.__SHELL_INTERNALS__;"
        " if (!i || i.__SHELL_DOCUMENT__ !== \"" +
        *document + "\") return;\n";
    out.reserve(out.size() + script.size() + 8);
    out += script;
    // The newline keeps a line comment at the end of `script` from swallowing the closing
    // brackets.
    out += ";\n})()";
    return out;
}

}  // namespace qm::bridge
