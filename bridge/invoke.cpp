#include "bridge/invoke.hpp"

#include "bridge/channel.hpp"

namespace qm::bridge {

std::string unanswered_text(std::string_view command) {
    return "Command " + std::string(command) + " ended without an answer";
}

Result<Json> Invoke::arg(const std::string& key) const {
    if (std::holds_alternative<std::string>(body)) {
        return fail("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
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
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) {
        return std::optional<Json>{};
    }
    return std::optional<Json>{args.at(key)};
}

Result<std::shared_ptr<Channel>> Invoke::channel(const std::string& key) const {
    auto value = arg(key);
    if (!value)
        return std::unexpected(value.error());
    auto id = parse_channel_reference(*value);
    if (!id)
        return fail("invalid args `" + key + "` for command `" + name + "`: " + id.error().message);
    return std::make_shared<Channel>(*id, window, parked);
}

}  // namespace qm::bridge
