// A command's arguments as the page sent them: any JSON value or raw bytes. Reading an argument
// of any type and reading a channel reference must end in a value or a page-facing error, never
// in an exception; and any value must print as JSON that reads back, since replies and
// messages echo page data.
#include <cmath>
#include <map>

#include "bridge/channel.hpp"
#include "bridge/invoke.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using qm::Json;

bool all_finite(const Json& value) {
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!all_finite(item))
                return false;
        }
    }
    return true;
}

void check_text(const Json& value) {
    using qm::fuzz::require;
    std::string text = qm::json_text(value);
    Json again = Json::parse(text, nullptr, false);
    require(!again.is_discarded(), "a value prints as JSON that reads", text);
    // Infinity has no JSON form and prints as null; everything else reads back unchanged.
    if (all_finite(value))
        require(again == value, "a value reads back from its JSON text", text);
}

template <class T>
void read_as(const qm::bridge::Invoke& invoke, const std::string& key) {
    auto value = invoke.arg_as<T>(key);
    if (!value)
        qm::fuzz::require(!value.error().message.empty(), "an argument error says something");
}

void read_argument(const qm::bridge::Invoke& invoke, const std::string& key) {
    using qm::fuzz::require;
    auto value = invoke.arg(key);
    auto optional = invoke.optional_arg(key);
    require(value.has_value() <= optional.has_value(), "a present argument is also optional");
    if (value) {
        check_text(*value);
        if (auto id = qm::bridge::parse_channel_reference(*value)) {
            require(value->get<std::string>().starts_with("__CHANNEL__:"),
                    "a channel reference has the channel prefix", value->dump());
        }
    }
    auto channel = invoke.channel(key);
    if (channel)
        require(value.has_value(), "a channel comes from a present argument", key);
    read_as<std::string>(invoke, key);
    read_as<bool>(invoke, key);
    read_as<int32_t>(invoke, key);
    read_as<uint32_t>(invoke, key);
    read_as<uint64_t>(invoke, key);
    read_as<double>(invoke, key);
    read_as<std::vector<std::string>>(invoke, key);
    read_as<std::map<std::string, std::string>>(invoke, key);
    read_as<std::map<std::string, Json>>(invoke, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = qm::fuzz::as_text(data, size);
    // The page sends JSON, or bytes with the octet-stream type.
    // Read with the same depth bound as every page request.
    qm::bridge::InvokeBody body = std::string(text);
    if (auto parsed = qm::parse_json(text)) {
        check_text(*parsed);
        body = std::move(*parsed);
    }
    qm::bridge::Invoke invoke{"plugin:fuzz|read",
                              "fuzz",
                              "read",
                              std::move(body),
                              {},
                              {},
                              nullptr,
                              qm::bridge::InvokeResolver([](qm::bridge::InvokeReply) {}, "read"),
                              nullptr};

    std::vector<std::string> keys = {"rid",  "code", "label",   "onEvent", "url",
                                     "path", "with", "headers", "timeout"};
    if (const Json* args = std::get_if<Json>(&invoke.body); args && args->is_object()) {
        for (const auto& [key, value] : args->items())
            keys.push_back(key);
    }
    for (const auto& key : keys)
        read_argument(invoke, key);
    return 0;
}
