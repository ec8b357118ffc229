#pragma once
// What a command sends back to the page: a value, raw bytes or a rejection. Shared by the calls,
// the channels that stream to the page, and the scripts that deliver either.
#include <string>
#include <utility>

#include "base/json.hpp"

namespace qm::bridge {

// A JSON value whose objects keep their keys in the order they were added (Json sorts them).
using OrderedJson = nlohmann::ordered_json;

// The outcome of a command: a JSON value, raw bytes, or an error value for the page's rejection.
// A result whose objects have a key order of their own travels as JSON text (`json_text`), which
// the bridge passes on as it stands.
struct InvokeReply {
    enum class Kind { json, bytes, error, json_text };
    Kind kind = Kind::json;
    Json value;
    std::string bytes;  // the raw bytes, or the text of a json_text reply

    static InvokeReply ok(Json v = nullptr) { return {Kind::json, std::move(v), {}}; }
    static InvokeReply ok_ordered(const OrderedJson& v) {
        return {Kind::json_text, nullptr,
                v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)};
    }
    static InvokeReply raw(std::string b) { return {Kind::bytes, nullptr, std::move(b)}; }
    static InvokeReply error(Json v) { return {Kind::error, std::move(v), {}}; }
};

}  // namespace qm::bridge
