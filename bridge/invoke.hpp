#pragma once
// A page's call of a command, as commands see it: the arguments, the calling window, the
// running application and the one-shot way back to the page.
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/reply.hpp"
#include "shell/app.hpp"
#include "shell/scheme_request.hpp"

namespace qm::bridge {

class Channel;
class ParkedPayloads;

// Raw bytes (application/octet-stream), or a JSON value.
using InvokeBody = std::variant<Json, std::string>;

// "Command <command> ended without an answer": what the page gets for a call that a command let
// go of unanswered.
[[nodiscard]] std::string unanswered_text(std::string_view command);

// The one wording of a bad argument: "invalid args `<key>` for command `<command>`: <detail>".
// Without a key the fault is of the arguments together ("invalid args for command …"); without
// a detail the text ends after the command's name.
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view detail);

// How a reader words a value of the wrong type: naming the type the page sent ("invalid type:
// number, expected a string") or only what was expected ("invalid type: expected a string").
// Each command keeps the wording its pages have always been sent.
enum class TypeText { with_sent_type, expected_only };

// Header pairs as pages send them: [[name, value], ...].
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Answers the page once; later answers are ignored. Safe to call and to copy on any thread: the
// transport moves the reply to the loop and drops it when the page is gone. When the last copy
// goes without an answer, the page is answered with unanswered_text(), so that no promise of the
// page waits for ever.
class InvokeResolver {
public:
    InvokeResolver(std::function<void(InvokeReply)> send, std::string command)
        : m_state(std::make_shared<State>(std::move(send), std::move(command))) {}

    void respond(InvokeReply reply) const { m_state->answer(std::move(reply)); }
    void resolve(Json value = nullptr) const { respond(InvokeReply::ok(std::move(value))); }
    void resolve_ordered(const OrderedJson& value) const {
        respond(InvokeReply::ok_ordered(value));
    }
    void resolve_bytes(std::string bytes) const { respond(InvokeReply::raw(std::move(bytes))); }
    void reject(Json error) const { respond(InvokeReply::error(std::move(error))); }
    [[nodiscard]] bool answered() const { return m_state->answered.load(); }

private:
    struct State {
        State(std::function<void(InvokeReply)> s, std::string c)
            : send(std::move(s)), command(std::move(c)) {}
        ~State() { answer(InvokeReply::error(unanswered_text(command))); }
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        void answer(InvokeReply reply) {
            if (!answered.exchange(true))
                send(std::move(reply));
        }
        std::function<void(InvokeReply)> send;
        std::string command;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;  // as sent: "enter_app", "plugin:window|close"
    std::string plugin;   // "window" for plugin commands, empty otherwise
    std::string name;     // "close", or the whole name of a program command
    InvokeBody body;
    shell::Headers headers;
    // The running application, held for the length of the call; work that outlives the call
    // keeps a shell::WeakAppHandle instead.
    shell::AppHandle app;
    std::shared_ptr<shell::Window> window;  // the calling window
    InvokeResolver resolver;
    // Where channels of this call park messages too large to evaluate.
    std::shared_ptr<ParkedPayloads> parked;

    // Argument by key, with the page-facing texts for an absent key, a bytes payload and a
    // value of the wrong type.
    [[nodiscard]] Result<Json> arg(const std::string& key) const;
    template <class T>
    [[nodiscard]] Result<T> arg_as(const std::string& key) const {
        auto value = arg(key);
        if (!value)
            return std::unexpected(value.error());
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            // The library converts any number with a plain cast: a fraction would be cut, a
            // negative number wrap, and a large float is undefined behaviour. Only an integer
            // in the type's range is taken.
            bool fits = false;
            if (value->is_number_unsigned()) {
                fits =
                    value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
            } else if (value->is_number_integer()) {
                auto n = value->get<int64_t>();
                if constexpr (std::is_signed_v<T>) {
                    fits = n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                           n <= static_cast<int64_t>(std::numeric_limits<T>::max());
                } else {
                    fits = n >= 0 && static_cast<uint64_t>(n) <=
                                         static_cast<uint64_t>(std::numeric_limits<T>::max());
                }
            }
            if (!fits) {
                return fail(invalid_arg_text(
                    key, "invalid value: " +
                             value->dump(-1, ' ', false, Json::error_handler_t::replace) +
                             ", expected an integer from " +
                             std::to_string(std::numeric_limits<T>::min()) + " to " +
                             std::to_string(std::numeric_limits<T>::max())));
            }
            return static_cast<T>(value->is_number_unsigned()
                                      ? static_cast<T>(value->get<uint64_t>())
                                      : static_cast<T>(value->get<int64_t>()));
        }
        try {
            return value->get<T>();
        } catch (const std::exception& e) {
            return fail(invalid_arg_text(key, e.what()));
        }
    }
    // Optional argument: absent or null gives std::nullopt.
    [[nodiscard]] Result<std::optional<Json>> optional_arg(const std::string& key) const;
    // An optional integer in T's range, worded as arg_as<T> words it.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional_integer(const std::string& key) const {
        auto value = optional_arg(key);
        if (!value)
            return std::unexpected(value.error());
        if (!*value)
            return std::optional<T>{};
        auto number = arg_as<T>(key);
        if (!number)
            return std::unexpected(number.error());
        return std::optional<T>{*number};
    }
    [[nodiscard]] Result<std::string> string_arg(const std::string& key, TypeText wording) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(const std::string& key,
                                                                     TypeText wording) const;
    [[nodiscard]] Result<std::optional<bool>> optional_bool(const std::string& key) const;
    // Absent or null: none.
    [[nodiscard]] Result<std::optional<HeaderPairs>> header_pairs(const std::string& key) const;
    // A resource id of this call's tables, in the u32 range.
    [[nodiscard]] Result<shell::ResourceId> resource_id(const std::string& key) const;
    // A path in UTF-8, read on this system's rules.
    [[nodiscard]] Result<std::filesystem::path> path(const std::string& key) const;

    // The page's text for a bad argument `key` of this call (see invalid_args_text).
    [[nodiscard]] std::string invalid_arg_text(std::string_view key,
                                               std::string_view detail = {}) const {
        return invalid_args_text(name, key, detail);
    }
    // "invalid type: <sent type>, expected <expected>" for argument `key`.
    [[nodiscard]] std::string wrong_type_text(std::string_view key, const Json& sent,
                                              std::string_view expected) const;
    // A Channel argument ("__CHANNEL__:<id>") bound to the calling window.
    [[nodiscard]] Result<std::shared_ptr<Channel>> channel(const std::string& key) const;
};

}  // namespace qm::bridge
