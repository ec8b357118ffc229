// The argument readers word every bad argument the way pages have always been told of it; a
// page may match on these texts, so each is spelled out here in full.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/invoke.hpp"

namespace qm::bridge {
namespace {

// The window and the last member are null and the resolver throws its reply away, so a reader
// tested through this invoke has just the names and the arguments to work with. The one name fills
// both the full name and the bare command, which is why the texts below carry no plugin prefix.
Invoke call_of(std::string name, Json args) {
    // `name` is copied each time because later initialisers read it again; `args` is used once and
    // can be moved.
    return Invoke{name,   "p", name,    std::move(args),
                  {},     {},  nullptr, InvokeResolver([](InvokeReply) {}, name),
                  nullptr};
}

template <class T>
std::string error_of(const Result<T>& result) {
    // A success yields a visible marker instead of empty text, so a reader that wrongly accepts an
    // argument fails the comparison with a clear cause.
    return result ? std::string("<no error>") : result.error().message;
}

TEST(InvokeReaders, WordABadArgumentAsPagesKnowIt) {
    struct Case {
        const char* command;
        Json args;
        // The readers return results of different types. Each lambda flattens its own to the error
        // text, so one table can hold them all.
        std::function<std::string(const Invoke&)> read;
        std::string text;
    };
    // `with_sent_type` puts the JSON type that came before the expected one ("number, expected a
    // string"), while `expected_only` leaves it out. `header_pairs` fails in two ways: a value
    // that is no array lacks the sequence, and an element such as ["a", 1] is no pair of strings.
    // The integer texts give the range of the target type, so uint64_t ends at
    // 18446744073709551615 and a resource id at 4294967295. A `path` of the wrong type passes on
    // the JSON library's own message, so a change of wording there shows up here.
    const Case cases[] = {
        {"close",
         {{"label", 3}},
         [](const Invoke& i) {
             return error_of(i.optional_string("label", TypeText::expected_only));
         },
         "invalid args `label` for command `close`: invalid type: expected a string"},
        {"check",
         {{"proxy", 3}},
         [](const Invoke& i) {
             return error_of(i.optional_string("proxy", TypeText::with_sent_type));
         },
         "invalid args `proxy` for command `check`: invalid type: number, expected a string"},
        {"listen",
         {{"event", false}},
         [](const Invoke& i) { return error_of(i.string_arg("event", TypeText::expected_only)); },
         "invalid args `event` for command `listen`: invalid type: expected a string"},
        {"check",
         {{"allowDowngrades", "yes"}},
         [](const Invoke& i) { return error_of(i.optional_bool("allowDowngrades")); },
         "invalid args `allowDowngrades` for command `check`: invalid type: string, expected a "
         "boolean"},
        {"check",
         {{"headers", Json::array({Json::array({"a", 1})})}},
         [](const Invoke& i) { return error_of(i.header_pairs("headers")); },
         "invalid args `headers` for command `check`: invalid type: array, expected a [name, "
         "value] pair of strings"},
        {"check",
         {{"headers", "a"}},
         [](const Invoke& i) { return error_of(i.header_pairs("headers")); },
         "invalid args `headers` for command `check`: invalid type: string, expected a sequence "
         "of [name, value] pairs"},
        {"check",
         {{"timeout", -1}},
         [](const Invoke& i) { return error_of(i.optional_integer<uint64_t>("timeout")); },
         "invalid args `timeout` for command `check`: invalid value: -1, expected an integer from "
         "0 to 18446744073709551615"},
        {"install",
         {{"updateRid", 1.5}},
         [](const Invoke& i) { return error_of(i.resource_id("updateRid")); },
         "invalid args `updateRid` for command `install`: invalid value: 1.5, expected an integer "
         "from 0 to 4294967295"},
        {"exit",
         {{"code", "x"}},
         [](const Invoke& i) { return i.wrong_type_text("code", "x", "i32"); },
         "invalid args `code` for command `exit`: invalid type: string, expected i32"},
        {"resolve_directory",
         {{"path", 1}},
         [](const Invoke& i) { return i.invalid_arg_text("path"); },
         "invalid args `path` for command `resolve_directory`"},
        {"monitor_from_point",
         {{"x", "a"}},
         [](const Invoke& i) { return i.invalid_arg_text({}, "expected numbers"); },
         "invalid args for command `monitor_from_point`: expected numbers"},
        {"dirname",
         {{"path", 1}},
         [](const Invoke& i) { return error_of(i.path("path")); },
         "invalid args `path` for command `dirname`: [json.exception.type_error.302] type must be "
         "string, but is number"},
        {"dirname", Json::object(), [](const Invoke& i) { return error_of(i.path("path")); },
         "command dirname missing required key path"},
    };
    for (const auto& c : cases) {
        Invoke invoke = call_of(c.command, c.args);
        // Many rows share the command `check`, so the arguments are printed too, to tell which row
        // failed.
        EXPECT_EQ(c.read(invoke), c.text) << c.command << " " << c.args;
    }
}

TEST(InvokeReaders, AbsentOrNullOptionalsAreNoneAndGoodValuesPass) {
    // `proxy` is present but null, while `target` and `none`, read below, are not in the arguments
    // at all.
    Invoke invoke = call_of(
        "check", {{"proxy", nullptr},
                  {"allowDowngrades", true},
                  {"timeout", 30},
                  {"headers", Json::array({Json::array({"A", "1"}), Json::array({"b", "2"})})}});
    auto with_type = TypeText::with_sent_type;
    // The result itself is a success that holds no value; a reader reports an error just for a
    // value it cannot use.
    EXPECT_EQ(invoke.optional_string("proxy", with_type).value(), std::nullopt);
    EXPECT_EQ(invoke.optional_string("target", with_type).value(), std::nullopt);
    EXPECT_EQ(invoke.optional_bool("allowDowngrades").value(), std::optional<bool>(true));
    EXPECT_EQ(invoke.optional_integer<uint64_t>("timeout").value(), std::optional<uint64_t>(30));
    // The pairs keep their order and the letter case of their names.
    EXPECT_EQ(invoke.header_pairs("headers").value(),
              std::optional<HeaderPairs>(HeaderPairs{{"A", "1"}, {"b", "2"}}));
    EXPECT_EQ(invoke.header_pairs("none").value(), std::nullopt);
}

}  // namespace
}  // namespace qm::bridge
