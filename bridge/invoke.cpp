/*
 * Turns the JSON or byte body of a page's call into typed arguments, or into the error text the
 * page is shown. The readers go through arg() or optional_arg(), which look the key up in the
 * body, and then check the type of what came back. A failed lookup or check is returned as an
 * error and not sent from here, so answering through the resolver is left to the caller. The
 * readers are const and leave the body in place, so an argument can be read more than once.
 */
#include "bridge/invoke.hpp"

#include "base/utf8_path.hpp"
#include "bridge/channel.hpp"
#include "bridge/protocol.hpp"

namespace qm::bridge {

std::string unanswered_text(std::string_view command) {
    return "Command " + std::string(command) + " ended without an answer";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
    std::string text = "invalid args ";
    // Each piece brings its own spacing, so both forms read well: key `label` and command `close`
    // give "invalid args `label` for command `close`", and an empty key gives "invalid args for
    // command `close`".
    if (!key.empty())
        text.append("`").append(key).append("` ");
    text.append("for command `").append(command).append("`");
    if (!detail.empty())
        text.append(": ").append(detail);
    return text;
}

std::string Invoke::wrong_type_text(std::string_view key, const Json& sent,
                                    std::string_view expected) const {
    return invalid_arg_text(key, "invalid type: " + std::string(sent.type_name()) + ", expected " +
                                     std::string(expected));
}

namespace {

std::string type_detail(const Json& sent, std::string_view expected, TypeText wording) {
    std::string detail = "invalid type: ";
    if (wording == TypeText::with_sent_type)
        detail.append(sent.type_name()).append(", ");
    return detail.append("expected ").append(expected);
}

}  // namespace

// A key that is present with a null value succeeds here and yields a null Json; only
// optional_arg() treats null as absent.
Result<Json> Invoke::arg(const std::string& key) const {
    if (std::holds_alternative<std::string>(body)) {
        return fail("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    // The bytes check must come first: std::get throws when the variant holds the other
    // alternative.
    const Json& args = std::get<Json>(body);
    if (!args.is_object() || !args.contains(key)) {
        return fail("command " + name + " missing required key " + key);
    }
    return args.at(key);
}

Result<std::optional<Json>> Invoke::optional_arg(const std::string& key) const {
    if (std::holds_alternative<std::string>(body)) {
        return fail("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    const Json& args = std::get<Json>(body);
    // The order matters: contains() guards at(), which throws for a key that is not there.
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) {
        return std::optional<Json>{};
    }
    return std::optional<Json>{args.at(key)};
}

Result<std::shared_ptr<Channel>> Invoke::channel(const std::string& key) const {
    auto id = parse_channel_reference(QM_TRY(arg(key)));
    if (!id)
        return fail(invalid_arg_text(key, id.error().message));
    // The channel also gets the calling document's name, which is nullopt unless the header holds
    // exactly 32 lowercase hex digits.
    return std::make_shared<Channel>(*id, window, parked, calling_document(headers));
}

Result<std::string> Invoke::string_arg(const std::string& key, TypeText wording) const {
    auto value = QM_TRY(arg(key));
    if (!value.is_string())
        return fail(invalid_arg_text(key, type_detail(value, "a string", wording)));
    return value.get<std::string>();
}

Result<std::optional<std::string>> Invoke::optional_string(const std::string& key,
                                                           TypeText wording) const {
    auto value = QM_TRY(optional_arg(key));
    if (!value)
        return std::optional<std::string>{};
    if (!value->is_string())
        return fail(invalid_arg_text(key, type_detail(*value, "a string", wording)));
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<bool>> Invoke::optional_bool(const std::string& key) const {
    auto value = QM_TRY(optional_arg(key));
    if (!value)
        return std::optional<bool>{};
    if (!value->is_boolean())
        return fail(wrong_type_text(key, *value, "a boolean"));
    return std::optional<bool>{value->get<bool>()};
}

Result<std::optional<HeaderPairs>> Invoke::header_pairs(const std::string& key) const {
    auto value = QM_TRY(optional_arg(key));
    if (!value)
        return std::optional<HeaderPairs>{};
    const Json& list = *value;
    if (!list.is_array())
        return fail(wrong_type_text(key, list, "a sequence of [name, value] pairs"));
    // Order and repeated names are kept, and an empty array gives an empty list, which differs
    // from nullopt for an absent argument.
    HeaderPairs pairs;
    for (const Json& pair : list) {
        // The size is tested before indexing, since reading past the end of a const Json array is
        // undefined. One bad entry refuses the whole list: ["a"] is reported as "invalid type:
        // array, expected a [name, value] pair of strings".
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return fail(wrong_type_text(key, pair, "a [name, value] pair of strings"));
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return pairs;
}

Result<shell::ResourceId> Invoke::resource_id(const std::string& key) const {
    // arg_as refuses -1 and 1.5 instead of wrapping or cutting them to some other id.
    return arg_as<shell::ResourceId>(key);
}

Result<std::filesystem::path> Invoke::path(const std::string& key) const {
    // A value that is no string is refused with the JSON library's own message, not the wording of
    // type_detail().
    return path_from_utf8(QM_TRY(arg_as<std::string>(key)));
}

}  // namespace qm::bridge
