/*
 * Looks up a command's arguments by key in its payload. Both lookups refuse a bytes payload and
 * differ in what a missing key means: an error for one, an empty optional for the other.
 */
#include "shell/invoke.hpp"

namespace qm::shell {

Result<Json> Invoke::arg(const std::string& key) const {
    if (std::holds_alternative<std::string>(body)) {
        return fail("command " + name + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    // A bytes payload has returned above; std::get would throw on it.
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
    // An explicit null counts as absent here, whereas arg hands it back as a value.
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) {
        return std::optional<Json>{};
    }
    return std::optional<Json>{args.at(key)};
}

}  // namespace qm::shell
