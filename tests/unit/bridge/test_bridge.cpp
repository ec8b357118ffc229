/*
 * Drives the bridge between a page's scripts and the program's commands, from raw requests to the
 * scripts evaluated in the page. A call enters either through the "ipc" scheme handler or as a
 * posted message, is checked for its key and its origin's grants, runs a command, and is answered
 * through a resolver. The fixture starts the application on the fake backend and offers helpers
 * that send calls on both transports and collect the answers. Fake windows are touched through
 * on_loop, while the test's own thread waits. Command handlers record what ran in m_runs, m_grants
 * and m_held, so that tests can tell a refused call from one that ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/channel.hpp"
#include "bridge/protocol.hpp"
#include "bridge/replies.hpp"
#include "bridge/z85.hpp"
#include "build_settings.hpp"
#include "commands/register_all.hpp"
#include "config/config.hpp"
#include "shell/fake/fake_backend.hpp"
#include "tests/unit/support/two_window_app.hpp"

namespace qm::bridge {
namespace {

using shell::SchemeRequest;
using shell::SchemeResponse;

// The first remote origin of the hosted-application grant in this build.
const std::string kHosted =
    std::string(build::remote_origins.substr(0, build::remote_origins.find(';')));

// Names are compared exactly. A missing header yields a marker instead of an empty string, so a
// test cannot mistake it for a header that is present but empty.
std::string header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name)
            return v;
    }
    return "<absent>";
}

// The real application shell on the in-process backend, with the bridge installed, two
// windows ("main" on the hosted application, "other") and a few program commands.
class Bridge : public test::TwoWindowApp {
protected:
    // The bridge is installed on the builder before the builder is moved into start(), since the
    // windows get their scripts and scheme handlers from it. A failed step stops the set-up with
    // the error's text, because the tests read the fake windows without checking that they exist.
    void SetUp() override {
        auto context = config::make_builtin_context();
        ASSERT_TRUE(context) << context.error().message;
        shell::AppBuilder builder;
        ASSERT_TRUE(install(builder, *context, commands(*context)));
        shell::WindowConfig window;
        window.url = kHosted + "/login";
        auto started = start(std::move(builder), window);
        ASSERT_TRUE(started) << started.error().message;
    }

    // Builds the table the bridge looks commands up in: the shell's own commands first, then the
    // program's, then one plugin command that receives its grants. Each program command stands for
    // one way of answering: at once, with large or binary data, through a channel, late, or not at
    // all.
    CommandTable commands(std::shared_ptr<const config::BuiltinContext> context) {
        CommandTable table;
        commands::register_shell(table, {std::move(context)});
        // Wraps a handler so that m_runs rises before it starts. The count therefore shows how
        // many calls reached a handler, whether or not they were answered.
        auto counted = [this](CommandHandler handler) {
            return [this, handler](Invoke& invoke) {
                ++m_runs;
                handler(invoke);
            };
        };
        table.program()
            .add("enter_app", counted([](Invoke& invoke) { invoke.resolver.resolve("entered"); }))
            .add("big_json", counted([](Invoke& invoke) {
                     // As JSON this is 12001 bytes: 6000 digits, 5999 commas and two brackets.
                     // That is enough for the message transport to park the reply instead of
                     // writing it into the script.
                     invoke.resolver.resolve(Json(std::vector<int>(6000, 7)));
                 }))
            .add("big_bytes", counted([](Invoke& invoke) {
                     invoke.resolver.resolve_bytes(std::string(5000, '\x01'));
                 }))
            .add("small_bytes", counted([](Invoke& invoke) {
                     // The length is given because the first byte is NUL, which would otherwise
                     // end the string at once.
                     invoke.resolver.resolve_bytes(std::string("\x00\xff", 2));
                 }))
            .add("stream", counted([](Invoke& invoke) {
                     // The messages alternate between small and large, and between JSON and bytes,
                     // so one run covers both the inline and the parked form of each. The channel
                     // lives until the handler returns, which is after the reply is sent; its end
                     // marker therefore comes last.
                     auto channel = invoke.channel("onEvent");
                     if (!channel)
                         return invoke.resolver.reject(channel.error().message);
                     (*channel)->send(Json{{"n", 1}});
                     (*channel)->send(Json(std::string(9000, 'x')));
                     (*channel)->send_bytes("ab");
                     (*channel)->send_bytes(std::string(2000, 'b'));
                     invoke.resolver.resolve();
                 }))
            // The page navigates away while the call runs: its reply and its channel's
            // messages are for a page that has gone.
            .add("navigated_meanwhile", counted([this](Invoke& invoke) {
                     // The channel is taken before the new document starts, so it belongs to the
                     // page that called. Taken afterwards, it would not show whether messages for
                     // the old page are dropped.
                     auto channel = invoke.channel("onEvent");
                     m_fake->created.at(invoke.window->label())->new_document();
                     if (channel)
                         (*channel)->send(Json{{"n", 1}});
                     invoke.resolver.resolve("late");
                 }))
            // Answers only when the test lets it.
            .add("held", counted([this](Invoke& invoke) {
                     // The stored copy of the resolver keeps the call open after the handler
                     // returns. The lock is needed because the test's thread reads and clears the
                     // same list.
                     std::lock_guard lock(m_held_mutex);
                     m_held.push_back(invoke.resolver);
                 }))
            // Let go of the call without answering: on return, or on a worker later.
            .add("forget", counted([](Invoke&) {}))
            .add("forget_later", counted([](Invoke& invoke) {
                     // The task does nothing but own a copy of the resolver. Once the handler's
                     // own copy has gone, destroying the task is what ends the call, which can
                     // happen on the worker's thread.
                     invoke.app.spawn([resolver = invoke.resolver] {});
                 }));
        table.plugin("opener").add_granted(
            "open_url", [this](Invoke& invoke, const std::vector<config::GrantEntry>& grants) {
                // This handler takes a second parameter and so cannot go through the counting
                // wrapper; it counts for itself. The grants are stored before the call is
                // resolved, so a test that has received the answer finds them complete.
                ++m_runs;
                m_grants = grants;
                invoke.resolver.resolve(grants.size());
            });
        return table;
    }

    // A complete, valid POST call with the hosted origin by default. Tests change one part of it
    // to see that part refused. The callback ids differ, 11 for success and 22 for failure, so
    // that a reply sent to the wrong one shows up.
    SchemeRequest request(const std::string& command, const std::string& origin = kHosted) {
        SchemeRequest r;
        r.method = "POST";
        r.url = "ipc://localhost/" + command;
        r.headers = {{"Shell-Invoke-Key", key()},
                     {"Origin", origin},
                     {"Shell-Callback", "11"},
                     {"Shell-Error", "22"},
                     {"Content-Type", "application/json"}};
        r.body = "{}";
        return r;
    }

    // The transport script holds the key as the only string of its settings object.
    std::string key() {
        return on_loop([this] {
            for (const auto& script : m_fake->created.at("main")->setup.init_scripts) {
                auto pos = script.find("\"invokeKey\":\"");
                // The searched text is 13 characters long, so the key starts 13 past the match.
                // Its length is fixed at 20, the Z85 form of sixteen bytes. If no script holds it,
                // the result is an empty string.
                if (pos != std::string::npos)
                    return script.substr(pos + 13, 20);
            }
            return std::string();
        });
    }

    // Returns a copy of the handler, so a test can call it itself, even after its window has
    // closed. A scheme the window does not have gives an empty handler, which must not be called.
    shell::SchemeHandler handler(const std::string& label, const std::string& scheme_name) {
        return on_loop([&] {
            for (auto& [name, h] : m_fake->created.at(label)->setup.schemes) {
                if (name == scheme_name)
                    return h;
            }
            return shell::SchemeHandler();
        });
    }

    std::optional<SchemeResponse> scheme(const SchemeRequest& r, const std::string& label = "main",
                                         const std::string& scheme_name = "ipc") {
        // The promise is shared with the callback because an answer may come after this method has
        // given up waiting; a local promise would be gone by then. A second answer to the same
        // request would make set_value throw.
        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto future = promise->get_future();
        on_loop([&] {
            for (auto& [name, handler] : m_fake->created.at(label)->setup.schemes) {
                if (name == scheme_name)
                    handler(r,
                            [promise](SchemeResponse response) { promise->set_value(response); });
            }
            return 0;
        });
        // No answer within half a second becomes an empty result, so a call that is never answered
        // fails a test instead of hanging it.
        if (future.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // Posts a message and returns what the shell evaluated in the page because of it.
    std::vector<std::string> message(const std::string& text,
                                     const std::string& url = kHosted + "/app") {
        // The number of scripts evaluated so far marks where this message's own results begin. It
        // has to be read before the message is posted.
        size_t before = on_loop([this] { return m_fake->created.at("main")->evals.size(); });
        on_loop([&] {
            m_fake->created.at("main")->setup.on_message(text, url);
            return 0;
        });
        // A posted message has no completion to wait for, and a dropped one leaves no trace at
        // all, so the helper waits a fixed time. A script evaluated later than this is missing
        // from the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return on_loop([&] {
            auto& evals = m_fake->created.at("main")->evals;
            return std::vector<std::string>(evals.begin() + static_cast<long>(before), evals.end());
        });
    }

    std::string message_text(const std::string& cmd, Json payload = Json::object(),
                             Json options = nullptr) {
        // The key must come before the payload in the dumped text or the message is dropped. Its
        // place in this list does not matter as long as Json sorts members by name, since '_'
        // sorts before the lower-case letters.
        Json m = {{"cmd", cmd},
                  {"callback", 11},
                  {"error", 22},
                  {"payload", payload},
                  {"__SHELL_INVOKE_KEY__", key()}};
        // Without options the member is left out altogether rather than sent as null.
        if (!options.is_null())
            m["options"] = options;
        return m.dump();
    }

    // Raised inside command handlers and read by the test's thread, hence atomic.
    std::atomic<int> m_runs{0};
    // The entries given to the latest run of open_url. Read them only after that call's answer has
    // arrived.
    std::vector<config::GrantEntry> m_grants;
    std::mutex m_held_mutex;
    // Resolvers of the calls to "held" in the order they ran, guarded by m_held_mutex. Each entry
    // keeps its call open; removing the last copy of an unanswered one sends the page an error.
    std::vector<InvokeResolver> m_held;
};

// Four bytes become five characters, so eight bytes give the ten of "HelloWorld". Three bytes do
// not fill a group and are refused rather than padded.
TEST(Z85, RfcVectorAndLength) {
    auto hello = z85_encode(std::string("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8));
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, "HelloWorld");
    EXPECT_FALSE(z85_encode("abc"));
}

TEST(BridgeProtocol, KeyComparisonAndLiterals) {
    // Besides equal keys, the pairs cover a difference in the last character, a key one short, a
    // key one too long and an empty one. The prefix "abc" must not pass for "abcd", nor may an
    // extra character go unnoticed.
    EXPECT_TRUE(keys_equal("abcd", "abcd"));
    EXPECT_FALSE(keys_equal("abce", "abcd"));
    EXPECT_FALSE(keys_equal("abc", "abcd"));
    EXPECT_FALSE(keys_equal("abcde", "abcd"));
    EXPECT_FALSE(keys_equal("", "abcd"));
    // Small values and every scalar are written as they are; large objects through JSON.parse.
    EXPECT_EQ(run_callback_script(5, Json{{"a", 1}}),
              "window.__SHELL_INTERNALS__.runCallback(5, {\"a\":1})");
    std::string big(20000, 'q');
    EXPECT_EQ(run_callback_script(5, Json(big)),
              "window.__SHELL_INTERNALS__.runCallback(5, \"" + big + "\")");
    // The string is the same size as the one before, but now sits in an array. That alone switches
    // the script to JSON.parse, so size matters only for arrays and objects.
    EXPECT_EQ(run_callback_script(5, Json::array({big})),
              "window.__SHELL_INTERNALS__.runCallback(5, JSON.parse('[\"" + big + "\"]'))");
}

TEST(InvokeArguments, IntegersAreTakenOnlyWhenTheyFitTheirType) {
    // Builds a call by hand whose only argument is n, with a resolver that discards its reply. The
    // second parameter carries only a type: its value is ignored, and decltype picks the integer
    // to read. Number and error message both come back as text, so one comparison serves either
    // outcome.
    auto read = [](const char* text, auto type) {
        Invoke invoke{"c",    "", "c",     Json::parse(std::string("{\"n\":") + text + "}"),
                      {},     {}, nullptr, InvokeResolver([](InvokeReply) {}, "c"),
                      nullptr};
        auto value = invoke.arg_as<decltype(type)>("n");
        return value ? std::to_string(*value) : value.error().message;
    };
    const std::string u32 = ", expected an integer from 0 to 4294967295";
    EXPECT_EQ(read("4294967295", uint32_t{}), "4294967295");
    EXPECT_EQ(read("0", uint32_t{}), "0");
    // The list leaves the range on both sides and adds a fraction, two huge floating-point values,
    // a number in quotes and a boolean. None may be rounded, clamped or converted; the message
    // repeats the value as Json writes it.
    for (const char* bad : {"-1", "4294967296", "1.5", "-1.11111e+23", "1e300", "\"7\"", "true"}) {
        EXPECT_EQ(read(bad, uint32_t{}), "invalid args `n` for command `c`: invalid value: " +
                                             Json::parse(bad).dump() + u32)
            << bad;
    }
    // The lowest int32_t is accepted, and 2147483648 is one past the highest.
    EXPECT_EQ(read("-2147483648", int32_t{}), "-2147483648");
    EXPECT_NE(read("2147483648", int32_t{}), "2147483648");
    EXPECT_EQ(read("18446744073709551615", uint64_t{}), "18446744073709551615");
    // Clamping a negative number to the nearest unsigned value would show up here as "0".
    EXPECT_NE(read("-9223372036854775808", uint64_t{}), "0");
}

TEST_F(Bridge, KeyIsZ85OfSixteenBytesAndScriptsComeFirst) {
    std::string k = key();
    // Sixteen bytes are four groups of four, each written as five characters. The helper that
    // reads the key cuts out exactly this length, so it relies on the same number.
    ASSERT_EQ(k.size(), 20u);
    // The alphabet has no quote and no backslash, so the key can stand in a JavaScript string
    // without being escaped.
    EXPECT_EQ(k.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-"
                                  ":+=^!/*?&<>()[]{}@%$#"),
              std::string::npos);
    auto scripts = on_loop([this] { return m_fake->created.at("main")->setup.init_scripts; });
    // Four scripts are checked by their place at the front and a further one at the end, so fewer
    // than five would make two checks meet on one script.
    ASSERT_GE(scripts.size(), 5u);
    EXPECT_NE(scripts[0].find("isShell"), std::string::npos);
    EXPECT_NE(scripts[1].find(k), std::string::npos);
    EXPECT_NE(scripts[2].find("\"windowLabel\":\"main\""), std::string::npos);
    EXPECT_NE(scripts[3].find("__SHELL_PATTERN__"), std::string::npos);
    EXPECT_NE(scripts.back().find("__SHELL__"), std::string::npos);
    // Only the script at index 1 may contain the key. Any other script holding it would be one
    // more place from which a page could learn it.
    for (size_t i = 0; i < scripts.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(scripts[i].find(k), std::string::npos) << i;
        }
    }
}

TEST_F(Bridge, SchemeRequestFailures) {
    struct Case {
        const char* what;
        // Spoils one part of an otherwise valid request, so the expected answer can be put down to
        // that part alone.
        std::function<void(SchemeRequest&)> change;
        int status;
        std::string body;
    } cases[] = {
        {"GET", [](auto& r) { r.method = "GET"; }, 405, "only POST and OPTIONS are allowed"},
        {"PUT", [](auto& r) { r.method = "PUT"; }, 405, "only POST and OPTIONS are allowed"},
        {"OPTIONS", [](auto& r) { r.method = "OPTIONS"; }, 200, ""},
        {"no key", [](auto& r) { r.headers.erase("Shell-Invoke-Key"); }, 500,
         "missing Shell-Invoke-Key header"},
        {"key not text", [](auto& r) { r.headers["Shell-Invoke-Key"] = std::string(1, 1); }, 500,
         "Shell invoke key header value must be a string"},
        {"no origin", [](auto& r) { r.headers.erase("Origin"); }, 500, "missing Origin header"},
        {"origin not text", [](auto& r) { r.headers["Origin"] = "https://\xff"; }, 500,
         "Origin header value must be a string"},
        {"opaque origin", [](auto& r) { r.headers["Origin"] = "null"; }, 500,
         "Origin header is not a valid URL"},
        {"no callback", [](auto& r) { r.headers.erase("Shell-Callback"); }, 500,
         "missing Shell-Callback header"},
        {"callback not text", [](auto& r) { r.headers["Shell-Callback"] = "1\x7f"; }, 500,
         "Shell callback header value must be a string"},
        {"callback word", [](auto& r) { r.headers["Shell-Callback"] = "abc"; }, 500,
         "Shell callback header value must be a numeric string"},
        {"callback > u32", [](auto& r) { r.headers["Shell-Callback"] = "4294967296"; }, 500,
         "Shell callback header value must be a numeric string"},
        {"callback negative", [](auto& r) { r.headers["Shell-Callback"] = "-1"; }, 500,
         "Shell callback header value must be a numeric string"},
        {"no error id", [](auto& r) { r.headers.erase("Shell-Error"); }, 500,
         "missing Shell-Error header"},
        {"error id word", [](auto& r) { r.headers["Shell-Error"] = "1.5"; }, 500,
         "Shell error header value must be a numeric string"},
        {"text body", [](auto& r) { r.headers["Content-Type"] = "text/plain;charset=UTF-8"; }, 500,
         "content type text/plain is not implemented"},
        {"no subtype", [](auto& r) { r.headers["Content-Type"] = "nonsense"; }, 500,
         "unknown content type"},
    };
    for (const auto& c : cases) {
        // The local origin may run enter_app, so without the change each of these requests would
        // succeed. With the hosted origin a refusal by the grants could hide the failure under
        // test.
        SchemeRequest r = request("enter_app", "shell://localhost");
        c.change(r);
        auto response = scheme(r);
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, c.status) << c.what;
        EXPECT_EQ(response->body, c.body) << c.what;
        // The cross-origin headers are expected on failures too, since a browser otherwise keeps a
        // cross-origin answer from the page's script.
        EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "*") << c.what;
        EXPECT_EQ(header(*response, "Access-Control-Expose-Headers"), "Shell-Response") << c.what;
        if (c.status != 200) {
            EXPECT_EQ(header(*response, "Content-Type"), "text/plain") << c.what;
        }
        if (c.status == 200) {
            // OPTIONS is the one row with status 200. A browser sends it ahead of a cross-origin
            // call to ask which headers are allowed, and it must not run the command.
            EXPECT_EQ(header(*response, "Access-Control-Allow-Headers"), "*");
        }
    }
    SchemeRequest bad_json = request("enter_app", "shell://localhost");
    // The headers are all valid here and only the body is broken, so the JSON parser's own message
    // is what comes back.
    bad_json.body = "{";
    auto response = scheme(bad_json);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_TRUE(response->body.starts_with("[json.exception.parse_error")) << response->body;
    EXPECT_EQ(m_runs, 0) << "a request that fails parsing never runs";
}

// A call that did not come from the shell's scripts is answered at once and told nothing, and
// nothing of it past the key is read: not its body on the scheme, not its payload in a message.
TEST_F(Bridge, WrongKeyIsRefusedBeforeTheBodyIsRead) {
    // The last character is replaced by one that cannot be the key's own, whatever it is.
    const std::string near_miss = key().substr(0, 19) + (key().back() == '!' ? "#" : "!");
    // The three keys differ in one character, in being empty and in being one longer than the real
    // key. A comparison of only the common length would accept the last two.
    for (const std::string& wrong : {near_miss, std::string(), key() + "x"}) {
        SchemeRequest r = request("enter_app", "shell://localhost");
        r.headers["Shell-Invoke-Key"] = wrong;
        bool read = false;
        // This body is produced only when somebody asks for it, so the flag shows whether the
        // bridge tried to read it before it had checked the key.
        r.body = shell::RequestBody::from_reader([&read](size_t, shell::RequestBody::Done done) {
            read = true;
            done(std::string("{}"));
        });
        auto response = scheme(r);
        ASSERT_TRUE(response) << "a wrong key is answered at once";
        EXPECT_EQ(response->status, 403);
        EXPECT_EQ(response->body, "");
        EXPECT_FALSE(read) << "the body of a call with a wrong key is never read";

        Json m = Json::parse(message_text("enter_app"));
        m["__SHELL_INVOKE_KEY__"] = wrong;
        // The same keys on the message transport: there the call gets no answer at all, not even a
        // line in the console.
        EXPECT_TRUE(message(m.dump(), "shell://localhost/").empty());
    }
    // A message's key counts only before its payload, where the shell's scripts put it: what
    // follows the payload would only be known after reading all of it.
    std::string late_key =
        "{\"cmd\":\"enter_app\",\"callback\":11,\"error\":22,\"payload\":{},"
        "\"__SHELL_INVOKE_KEY__\":\"" +
        key() + "\"}";
    // The key is the right one and only its place is wrong. The text is put together by hand
    // because building it through Json would not fix the order of the members.
    EXPECT_TRUE(message(late_key, "shell://localhost/").empty());
    EXPECT_EQ(m_runs, 0);
}

// A call may send a megabyte; past that it is refused, with its body read no further and its
// payload never parsed.
TEST_F(Bridge, ARequestLargerThanACallMayBeIsRefused) {
    const std::string text = "the request is larger than 1048576 bytes";
    // The filler alone is as long as the limit, and the braces, quotes and name around it add
    // eight bytes. The body is therefore just over the limit.
    std::string big = "{\"a\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}";
    SchemeRequest r = request("enter_app", "shell://localhost");
    r.body = big;
    auto response = scheme(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, text);
    // With its key accepted, an oversized message is told why it failed, through its error
    // callback 22. This differs from a wrong key, which is met with silence.
    EXPECT_EQ(
        message(message_text("enter_app", Json::parse(big)), "shell://localhost/"),
        std::vector<std::string>{"window.__SHELL_INTERNALS__.runCallback(22, \"" + text + "\")"});
    EXPECT_EQ(m_runs, 0);
    // A body of the limit's size runs.
    r = request("enter_app", "shell://localhost");
    // One brace, the limit less two blanks, and one brace make exactly the limit, and the whole is
    // still a valid empty object. It shows that the limit itself is allowed.
    r.body = "{" + std::string(kMaxRequestBytes - 2, ' ') + "}";
    response = scheme(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "\"entered\"");
}

// A command that lets go of its call without answering still answers the page, once, with an
// error, on either transport and from any thread.
TEST_F(Bridge, ACallLetGoOfIsAnsweredWithAnError) {
    // The first command lets go of its resolver when the handler returns, the second when a
    // worker's task is destroyed.
    for (const char* command : {"forget", "forget_later"}) {
        auto response = scheme(request(command, "shell://localhost"));
        ASSERT_TRUE(response) << command;
        // A command that fails still gets status 200; the Shell-Response header tells success from
        // error. Status 500 is kept for requests that never became a call.
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(header(*response, "Shell-Response"), "error");
        EXPECT_EQ(response->body,
                  "\"Command " + std::string(command) + " ended without an answer\"");
    }
    EXPECT_EQ(message(message_text("forget"), "shell://localhost/"),
              std::vector<std::string>{"window.__SHELL_INTERNALS__.runCallback(22, \"Command "
                                       "forget ended without an answer\")"});
}

TEST(InvokeResolver, AnswersOnceWhetherAnsweredOrLetGo) {
    // The send function runs on whichever thread answers or lets go last, so the list it fills
    // needs a lock. The three blocks below should add exactly one reply each.
    std::mutex mutex;
    std::vector<InvokeReply> replies;
    auto send = [&](InvokeReply reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
    };
    {
        // Copies share one answer: the copy resolves first, so the rejection through the original
        // has no effect, and neither does the end of the block.
        InvokeResolver resolver(send, "c");
        InvokeResolver copy = resolver;
        copy.resolve(1);
        resolver.reject("late");
    }
    {
        // Eight threads drop their copies while the original is still alive, so none of them may
        // send anything. The error is due only when the block ends and the last copy goes.
        InvokeResolver resolver(send, "plugin:p|c");
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([copy = resolver] {});
        for (auto& t : threads)
            t.join();
    }
    {
        // Eight threads race to answer and one of them wins. Which one is left to chance, so for
        // the third reply only the kind is checked further down, not the value.
        InvokeResolver resolver(send, "c");
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([copy = resolver, i] { copy.resolve(i); });
        for (auto& t : threads)
            t.join();
    }
    // The threads have been joined, so the list can be read without the lock.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].kind, InvokeReply::Kind::json);
    EXPECT_EQ(replies[0].value, 1);
    EXPECT_EQ(replies[1].kind, InvokeReply::Kind::error);
    EXPECT_EQ(replies[1].value, "Command plugin:p|c ended without an answer");
    EXPECT_EQ(replies[2].kind, InvokeReply::Kind::json);
}

// The grant entries that admitted a call reach a command that asks for them.
TEST_F(Bridge, AGrantedCommandReadsTheEntriesThatAdmittedIt) {
    auto local = scheme(request("plugin:opener|open_url", "shell://localhost"));
    ASSERT_TRUE(local);
    // The command answers with the number of entries it was given. One entry, for local pages in
    // the window "main", admitted this call.
    EXPECT_EQ(local->body, "1");
    ASSERT_EQ(m_grants.size(), 1u);
    EXPECT_TRUE(m_grants[0].is_local());
    EXPECT_EQ(m_grants[0].window_patterns, std::vector<std::string>{"main"});
    auto remote = scheme(request("plugin:opener|open_url", kHosted));
    EXPECT_EQ(remote->body, "\"Command plugin:opener|open_url not allowed by ACL\"");
    // The hosted origin has no grant for this command, so the count stays at one and the stored
    // grants are still those of the local call.
    EXPECT_EQ(m_runs, 1);
}

TEST_F(Bridge, OriginWindowAndCommandDecideWhatRuns) {
    // Each row names a command, the origin and window it is called from, and the answer. Several
    // refusals look alike but differ in cause: "not allowed by ACL" comes from the grants, "not
    // found" from a call that was let through but has no command behind it, and the messages about
    // a missing rid or channel id from commands that did run. The row with %3A and %7C shows that
    // the name is decoded before it is looked up.
    struct Case {
        std::string command;
        std::string origin;
        std::string window;
        std::string shell_response;
        std::string body;
    } cases[] = {
        {"plugin:window|minimize", kHosted, "main", "ok", "null"},
        {"plugin%3Awindow%7Cstart_dragging", kHosted, "main", "ok", "null"},
        {"plugin:window|maximize", kHosted, "main", "error",
         "\"Command plugin:window|maximize not allowed by ACL\""},
        {"plugin:event|listen", kHosted, "main", "error",
         "\"Command plugin:event|listen not allowed by ACL\""},
        {"plugin:updater|check", kHosted, "main", "error",
         "\"Command plugin:updater|check not allowed by ACL\""},
        {"enter_app", kHosted, "main", "error", "\"Command enter_app not allowed by ACL\""},
        {"plugin:window|minimize", "https://evil.example", "main", "error",
         "\"Command plugin:window|minimize not allowed by ACL\""},
        {"enter_app", "shell://localhost", "main", "ok", "\"entered\""},
        {"enter_app", "shell://localhost", "other", "ok", "\"entered\""},
        {"plugin:window|minimize", "shell://localhost", "other", "error",
         "\"Command plugin:window|minimize not allowed by ACL\""},
        {"plugin:updater|check", "shell://localhost", "main", "error",
         "\"Command check not found\""},
        {"plugin:nope|x", "shell://localhost", "main", "error",
         "\"Command plugin:nope|x not allowed by ACL\""},
        {"no_such_command", "shell://localhost", "main", "error",
         "\"Command no_such_command not found\""},
        {"plugin:resources|close", "shell://localhost", "main", "error",
         "\"command close missing required key rid\""},
        {"plugin:__SHELL_CHANNEL__|fetch", kHosted, "main", "error",
         "\"missing channel id header\""},
    };
    for (const auto& c : cases) {
        auto response = scheme(request(c.command, c.origin), c.window);
        ASSERT_TRUE(response) << c.command;
        // Refusals also have status 200, since the request itself was well formed. Only the
        // Shell-Response header and the body tell them apart.
        EXPECT_EQ(response->status, 200) << c.command;
        EXPECT_EQ(header(*response, "Shell-Response"), c.shell_response)
            << c.command << " " << c.origin;
        EXPECT_EQ(response->body, c.body) << c.command << " " << c.origin;
        EXPECT_EQ(header(*response, "Content-Type"), "application/json");
    }
    // The two runs are enter_app from the local origin, once in each window.
    EXPECT_EQ(m_runs, 2) << "refused application commands never run";
    auto ops = on_loop([this] { return m_fake->created.at("main")->operations; });
    // Of the window commands, only the two granted to the hosted page may have reached the window
    // "main". An entry for maximize would mean it ran in spite of its refusal.
    EXPECT_EQ(ops, (std::vector<std::string>{"minimize", "start_dragging"}));
}

TEST_F(Bridge, ArgumentsAndResources) {
    // Puts a real resource into the window's table, so that the calls below have a valid id to
    // close. The value itself is of no interest.
    auto rid = on_loop([this] {
        return m_app.get_window("main")->webview_resources().add(std::make_shared<int>(1));
    });
    auto call = [&](const std::string& content_type, const std::string& body) {
        auto r = request("plugin:resources|close", "shell://localhost");
        r.headers["Content-Type"] = content_type;
        r.body = body;
        return scheme(r)->body;
    };
    // Raw bytes have no named members, so a command that asks for a key must fail with its own
    // message instead of trying to read the byte as JSON.
    EXPECT_EQ(
        call("application/octet-stream", "\x01"),
        "\"command close expected a value for key rid but the IPC call used a bytes payload\"");
    EXPECT_EQ(call("application/json", R"({"rid":"x"})"),
              "\"invalid args `rid` for command `close`: invalid value: \\\"x\\\", expected u32\"");
    EXPECT_EQ(call("application/json", R"({"rid":-1})"),
              "\"invalid args `rid` for command `close`: invalid value: -1, expected u32\"");
    // Closing removes the resource, so the same call works once and then reports the id as
    // invalid. The order of these two lines matters.
    EXPECT_EQ(call("application/json", "{\"rid\":" + std::to_string(rid) + "}"), "null");
    EXPECT_EQ(call("application/json", "{\"rid\":" + std::to_string(rid) + "}"),
              "\"The resource id " + std::to_string(rid) + " is invalid.\"");
}

// Nesting is bounded before a payload becomes a value: a page must not be able to end the
// process through the recursion of copying or freeing it, whatever its key.
TEST_F(Bridge, DeeplyNestedPayloadsAreAnsweredNotFollowed) {
    const std::string too_deep =
        "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    // The arguments object is one level; `rid` adds `arrays` more.
    for (size_t arrays :
         {size_t{1}, size_t{100}, kMaxJsonDepth - 1, kMaxJsonDepth, size_t{200000}}) {
        // Builds the nesting as text; making it as a Json value would itself need the deep
        // structure that the bridge refuses to create.
        const std::string rid = std::string(arrays, '[') + std::string(arrays, ']');
        // The arguments object takes one level, leaving kMaxJsonDepth - 1 for the arrays. The loop
        // tries that number and the next one up, so both sides of the limit are covered, along
        // with a far larger depth.
        const bool fits = arrays < kMaxJsonDepth;
        const std::string what = std::to_string(arrays) + " arrays";

        auto r = request("plugin:resources|close", "shell://localhost");
        r.body = "{\"rid\":" + rid + "}";
        auto response = scheme(r);
        ASSERT_TRUE(response) << what;
        // Reaching the command's own complaint about rid proves that the payload was parsed and
        // delivered; an array is simply not a valid id.
        if (fits) {
            EXPECT_TRUE(response->body.starts_with("\"invalid args `rid` for command `close`"))
                << what;
        } else {
            EXPECT_EQ(response->status, 500) << what;
            EXPECT_EQ(response->body, too_deep) << what;
        }

        // Here the payload sits one level deeper, inside the message, yet the same number of
        // arrays fits. The depth is therefore counted from the payload and not from the envelope.
        // The key is written before the payload because it would not count after it.
        const std::string envelope =
            "{\"cmd\":\"plugin:resources|close\",\"callback\":11,"
            "\"error\":22,\"__SHELL_INVOKE_KEY__\":\"" +
            key() + "\",\"payload\":{\"rid\":" + rid + "}}";
        auto evals = message(envelope, "shell://localhost/");
        ASSERT_EQ(evals.size(), 1u) << what;
        if (fits) {
            EXPECT_TRUE(evals[0].starts_with(
                "window.__SHELL_INTERNALS__.runCallback(22, \"invalid args `rid`"))
                << what;
        } else {
            EXPECT_EQ(evals[0], "window.__SHELL_INTERNALS__.runCallback(22, \"" + too_deep + "\")")
                << what;
        }

        // With a wrong key the call is still dropped without an answer.
        std::string wrong = envelope;
        // The replacement has the key's length, so the rest of the envelope stays exactly the
        // same.
        wrong.replace(wrong.find(key()), 20, std::string(20, '0'));
        EXPECT_TRUE(message(wrong, "shell://localhost/").empty()) << what;
    }
}

TEST_F(Bridge, GoneWindowAndAssets) {
    auto index = scheme(request("index.html"), "main", "shell");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(header(*index, "Content-Type"), "text/html");
    // An asset names the hosted origin here, unlike call replies, which allow any origin with "*".
    EXPECT_EQ(header(*index, "Access-Control-Allow-Origin"), kHosted);

    // Keep the handler of a window that then closes.
    auto kept = handler("other", "ipc");
    on_loop([this] {
        m_app.get_window("other")->native()->close();
        return 0;
    });
    std::promise<SchemeResponse> promise;
    SchemeRequest late = request("enter_app", "shell://localhost");
    on_loop([&] {
        kept(late, [&](SchemeResponse r) { promise.set_value(r); });
        return 0;
    });
    // Waiting here also keeps the local promise alive until the handler, which refers to it, has
    // answered.
    auto response = promise.get_future().get();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "failed to acquire webview reference");
}

TEST_F(Bridge, MessageTransportReplies) {
    const std::string cb = "window.__SHELL_INTERNALS__.runCallback(";
    auto local = std::string("shell://localhost/index.html");
    // A message that cannot be parsed has no callback id to answer to, so the error goes to the
    // page's console instead.
    auto bad = message("{not json", local);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_TRUE(bad[0].starts_with("console.error(\"[json.exception.parse_error")) << bad[0];
    // Without its key a message is no call of the shell's scripts: dropped. With it, what is
    // missing is said.
    EXPECT_TRUE(message(R"({"cmd":"enter_app"})", local).empty());
    // The key is accepted but the callback id is missing, so again only the console can be told.
    auto incomplete =
        message(R"({"__SHELL_INVOKE_KEY__":")" + key() + R"(","cmd":"enter_app"})", local);
    ASSERT_EQ(incomplete.size(), 1u);
    EXPECT_EQ(incomplete[0], "console.error(\"missing field `callback`\")");

    EXPECT_EQ(message(message_text("enter_app"), local),
              std::vector<std::string>{cb + "11, \"entered\")"});
    // Without a URL of its own this message comes from a hosted page, and the command that just
    // worked for the local page is refused through callback 22.
    EXPECT_EQ(message(message_text("enter_app")),
              std::vector<std::string>{cb + "22, \"Command enter_app not allowed by ACL\")"});
    EXPECT_EQ(message(message_text("small_bytes"), local),
              std::vector<std::string>{cb + "11, new Uint8Array([0,255]).buffer)"});

    // Large results are parked and fetched once, unless the page reported the scheme blocked.
    for (const char* command : {"big_json", "big_bytes"}) {
        auto evals = message(message_text(command), local);
        ASSERT_EQ(evals.size(), 1u);
        auto pos = evals[0].find("'Shell-Channel-Id': '");
        ASSERT_NE(pos, std::string::npos) << evals[0].substr(0, 100);
        // The searched text is 21 characters long, so the id starts 21 past the match and runs up
        // to the next quote. The subtraction turns that end position into a length.
        std::string id = evals[0].substr(pos + 21, evals[0].find('\'', pos + 21) - pos - 21);
        EXPECT_TRUE(evals[0].ends_with(".then((response) => " + cb +
                                       "11, response)).catch(console.error)"));
        // Does by hand what the evaluated script would do in a real page: fetches the parked reply
        // over the scheme by its id.
        auto fetch = request("plugin:__SHELL_CHANNEL__|fetch", "shell://localhost");
        fetch.headers["Shell-Channel-Id"] = id;
        fetch.body = "null";
        // Another web view's page does not find it, whatever id it tries.
        EXPECT_EQ(scheme(fetch, "other")->body, "\"data not found\"");
        // The attempt from the other window must not have used up the payload, so the rightful
        // page still gets it here.
        auto first = scheme(fetch);
        EXPECT_EQ(header(*first, "Shell-Response"), "ok");
        if (std::string(command) == "big_json") {
            EXPECT_EQ(first->body, Json(std::vector<int>(6000, 7)).dump());
        } else {
            EXPECT_EQ(first->body, std::string(5000, '\x01'));
            EXPECT_EQ(header(*first, "Content-Type"), "application/octet-stream");
        }
        // Fetching removes the payload, so a second request with the same id finds nothing.
        EXPECT_EQ(scheme(fetch)->body, "\"data not found\"");
    }
    // With the scheme reported as blocked a fetch could not succeed, so even large results must be
    // written straight into the script: JSON through JSON.parse and bytes as a list of numbers.
    Json blocked = {{"customProtocolIpcBlocked", true}};
    auto json = message(message_text("big_json", Json::object(), blocked), local);
    EXPECT_TRUE(json.at(0).starts_with(cb + "11, JSON.parse('[7,7,")) << json.at(0).substr(0, 80);
    auto bytes = message(message_text("big_bytes", Json::object(), blocked), local);
    EXPECT_TRUE(bytes.at(0).starts_with(cb + "11, [1,1,1")) << bytes.at(0).substr(0, 80);
}

// A page whose scheme request had no answer within its bound sends the call again as a message;
// the call that reached the shell over the scheme meanwhile runs once and answers the message.
TEST_F(Bridge, ACallSentAgainAsAMessageWhileItRunsRunsOnce) {
    const std::string local = "shell://localhost/";
    const std::string document = "0123456789abcdef0123456789abcdef";
    // This call and the message sent later carry the same document name and the same callback id
    // 11. The bridge recognises them as one call by that pair.
    auto over_scheme = request("held", "shell://localhost");
    over_scheme.headers["Shell-Document"] = document;
    auto answered = std::make_shared<std::promise<SchemeResponse>>();
    // The handler is called directly because the scheme helper gives up after half a second, while
    // this answer is held back until the end of the test.
    auto ipc = handler("main", "ipc");
    on_loop([&] {
        ipc(over_scheme, [answered](SchemeResponse r) { answered->set_value(std::move(r)); });
        return 0;
    });
    // Sends the call again as a message of the same document. Only the callback id varies, so the
    // caller decides whether it is the same call or a new one.
    auto again = [&](int callback) {
        Json m = Json::parse(message_text("held"));
        m["__SHELL_DOCUMENT__"] = document;
        m["callback"] = callback;
        return message(m.dump(), local);
    };
    // Nothing is evaluated yet because the command is still held; that it did not run twice is
    // what the count on the next line shows.
    EXPECT_EQ(again(11), std::vector<std::string>{});
    EXPECT_EQ(m_runs, 1) << "the call ran again";
    // Another call of the same document is another call.
    EXPECT_EQ(again(12), std::vector<std::string>{});
    EXPECT_EQ(m_runs, 2);

    // Marks the scripts seen so far, since the answer released below is not caused by a message
    // and the message helper could not collect it.
    size_t before = on_loop([this] { return m_fake->created.at("main")->evals.size(); });
    {
        std::lock_guard lock(m_held_mutex);
        ASSERT_EQ(m_held.size(), 2u);
        // The first held resolver belongs to the call that came over the scheme. Resolving it
        // answers callback 11, while the second, for callback 12, stays open.
        m_held[0].resolve("done");
    }
    auto scheme_answer = answered->get_future();
    ASSERT_EQ(scheme_answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // The scheme request is still answered, so that it does not hang, but not with the result.
    // That goes to the message alone; otherwise the page would receive it twice.
    EXPECT_NE(header(scheme_answer.get(), "Shell-Response"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto evals = on_loop([&] {
        auto& all = m_fake->created.at("main")->evals;
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    });
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_NE(evals[0].find("runCallback(11, \"done\")"), std::string::npos) << evals[0];

    // Once answered, the same callback is a call of its own again.
    (void)again(11);
    // The first call with id 11, the one with id 12 and this repeat after the answer make three
    // runs.
    EXPECT_EQ(m_runs, 3);
    std::lock_guard lock(m_held_mutex);
    // Two calls are still open. Dropping their resolvers here ends them before the fixture is torn
    // down.
    m_held.clear();
}

// Replies and channel messages run as script in the page: one meant for a page that has gone
// must not run in the page that replaced it, which could take the old page's data.
TEST_F(Bridge, RepliesForAPageThatHasGoneAreDropped) {
    auto evals = message(message_text("navigated_meanwhile", {{"onEvent", "__CHANNEL__:77"}}),
                         "shell://localhost/");
    // Nothing may appear: not the "late" reply, not the channel's message and not its end marker.
    // The count below shows that the command did run and only its output was dropped.
    EXPECT_EQ(evals, std::vector<std::string>{});
    EXPECT_EQ(m_runs, 1);
    // The page after it is answered as ever.
    EXPECT_EQ(message(message_text("enter_app"), "shell://localhost/"),
              std::vector<std::string>{"window.__SHELL_INTERNALS__.runCallback(11, \"entered\")"});
}

// The engine runs a script in whatever document is shown when it gets there: a reply carries the
// name of the document that called and runs only in a document of that name. Only a name of the
// form the page's scripts make is taken, as the page's own: one a call's headers bring is not.
TEST_F(Bridge, RepliesRunOnlyInTheDocumentThatCalled) {
    const std::string local = "shell://localhost/";
    // The accepted form is 32 lower-case hexadecimal digits.
    const std::string name = "0123456789abcdef0123456789abcdef";
    // The start of the wrapper around a guarded reply. It leaves before the callback runs if the
    // page has no internals object or its document has another name.
    const std::string guard =
        "(function () { \"use strict\"; const i = window.__SHELL_INTERNALS__;"
        " if (!i || i.__SHELL_DOCUMENT__ !== \"";
    // Sends enter_app with the given document name and returns the one script evaluated for it, or
    // an empty string if there was none.
    auto named = [&](const Json& document, Json options = nullptr) {
        Json m = Json::parse(message_text("enter_app", Json::object(), std::move(options)));
        m["__SHELL_DOCUMENT__"] = document;
        auto evals = message(m.dump(), local);
        EXPECT_EQ(evals.size(), 1u);
        return evals.empty() ? std::string() : evals[0];
    };
    auto reply = named(name);
    EXPECT_TRUE(reply.starts_with(guard + name + "\") return;\n")) << reply;
    EXPECT_TRUE(reply.ends_with("window.__SHELL_INTERNALS__.runCallback(11, \"entered\");\n})()"))
        << reply;
    // The values miss the form in different ways: 31 digits, capital letters, the right length but
    // ending in a quote and a plus, and a number. The third matters most, as the name is written
    // into a script where a quote would end its string. Such calls are still answered, only
    // without the guard.
    for (const Json& unlike : {Json(name.substr(1)), Json("0123456789ABCDEF0123456789ABCDEF"),
                               Json(name.substr(2) + "\"+"), Json(7)}) {
        EXPECT_EQ(named(unlike), "window.__SHELL_INTERNALS__.runCallback(11, \"entered\")")
            << unlike;
    }
    // A valid name given as a header in the options does not make up for the invalid one in the
    // message, so the reply stays unguarded.
    EXPECT_EQ(named(Json(7), {{"headers", {{"Shell-Document", name}}}}),
              "window.__SHELL_INTERNALS__.runCallback(11, \"entered\")");
}

// What a page leaves behind goes when the next page starts: a large reply or channel message it
// never fetched, its listeners. A page that left for good would otherwise hold them until the
// program ends, and a day of navigations would pile them up.
TEST_F(Bridge, APageLeavesNoRecordsBehind) {
    const std::string local = "shell://localhost/";
    auto sizes = [this] { return on_loop([this] { return m_app.table_sizes(); }); };
    // The counts before any call serve as the baseline that the next page must bring back.
    auto before = sizes();
    EXPECT_EQ(before.at("main: parked payloads"), 0u);
    EXPECT_EQ(before.at("main: webview resources"), 0u);

    auto reply = message(message_text("big_bytes"), local);
    auto pos = reply.at(0).find("'Shell-Channel-Id': '");
    ASSERT_NE(pos, std::string::npos);
    std::string id = reply[0].substr(pos + 21, reply[0].find('\'', pos + 21) - pos - 21);
    (void)message(message_text("stream", {{"onEvent", "__CHANNEL__:77"}}), local);
    (void)message(message_text("plugin:event|listen",
                               {{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}),
                  local);
    auto during = sizes();
    // The big_bytes reply is one payload, and the stream's 9000-character string and 2000-byte
    // message are the other two. The small messages of the stream went inline.
    EXPECT_EQ(during.at("main: parked payloads"), 3u);
    EXPECT_EQ(during.at("main: event listeners"), 1u);

    // Starts the next page in the same window, which is the moment the old page's records must go.
    on_loop([this] {
        m_fake->created.at("main")->new_document();
        return 0;
    });
    auto after = sizes();
    after.erase("main: event listeners");  // a web view that listened keeps its (empty) record
    EXPECT_EQ(after, before);
    // The record itself may stay, as long as it holds no listeners.
    EXPECT_EQ(sizes().at("main: event listeners"), 0u);
    auto fetch = request("plugin:__SHELL_CHANNEL__|fetch", "shell://localhost");
    fetch.headers["Shell-Channel-Id"] = id;
    fetch.body = "null";
    // The expected text is 16 characters long, so cutting at 32 loses none of it; it only keeps a
    // failure from printing the whole payload.
    EXPECT_EQ(scheme(fetch)->body.substr(0, 32), "\"data not found\"");
}

// A reply that parks after its page has gone (its successor started meanwhile, on the loop) is
// not kept: nobody could fetch it.
TEST(ParkedPayloads, APayloadForAPageThatHasGoneIsNotKept) {
    ParkedPayloads parked;
    // The second argument is the number of the document the payload belongs to.
    uint32_t kept = parked.park(InvokeReply::raw("a"), 2);
    // Drops what belongs to documents numbered below 3, and remembers the bound for payloads that
    // arrive afterwards.
    parked.forget_documents_before(3);
    EXPECT_EQ(parked.size(), 0u);
    EXPECT_FALSE(parked.take(kept));
    // Zero is the answer for a payload that was not kept, so it must never be a real id.
    EXPECT_EQ(parked.park(InvokeReply::raw("b"), 2), 0u);
    EXPECT_EQ(parked.size(), 0u);
    // A document with the bound's own number is the current one, so its payload is kept and can be
    // taken.
    uint32_t current = parked.park(InvokeReply::raw("c"), 3);
    EXPECT_NE(current, 0u);
    EXPECT_EQ(parked.take(current)->bytes, "c");
}

TEST_F(Bridge, ChannelMessagesInlineParkedAndEnd) {
    auto evals =
        message(message_text("stream", {{"onEvent", "__CHANNEL__:77"}}), "shell://localhost/");
    const std::string cb = "window.__SHELL_INTERNALS__.runCallback(77, ";
    // Four channel messages, the command's reply and the end marker, in that order.
    ASSERT_EQ(evals.size(), 6u);
    EXPECT_EQ(evals[0], cb + "{ message: {\"n\":1}, index: 0 })");
    // A large message is fetched by the page and handed to the callback when it arrives, which may
    // be after later inline messages. The index lets the page put them back in order.
    EXPECT_TRUE(
        evals[1].starts_with("window.__SHELL_INTERNALS__.invoke('plugin:__SHELL_CHANNEL__|fetch'"));
    EXPECT_TRUE(evals[1].ends_with(".then((response) => " + cb +
                                   "{ message: response, index: 1 })).catch(console.error)"));
    // The bytes 97 and 98 are the "ab" the command sent, short enough to be written into the
    // script.
    EXPECT_EQ(evals[2], cb + "{ message: new Uint8Array([97,98]).buffer, index: 2 })");
    EXPECT_NE(evals[3].find("index: 3 }"), std::string::npos);
    EXPECT_EQ(evals[4], "window.__SHELL_INTERNALS__.runCallback(11, null)");
    // The command let go of the channel after answering: the end marker counts four messages.
    EXPECT_EQ(evals[5], cb + "{ end: true, index: 4 })");

    // The bare id lacks the "__CHANNEL__:" prefix, so the command rejects the call before sending
    // anything. The single script shows that no channel message or end marker followed.
    auto wrong = message(message_text("stream", {{"onEvent", "77"}}), "shell://localhost/");
    EXPECT_EQ(wrong, std::vector<std::string>{
                         "window.__SHELL_INTERNALS__.runCallback(22, \"invalid args `onEvent` for "
                         "command `stream`: invalid channel value `77`, expected a string in the "
                         "`__CHANNEL__:ID` format\")"});
}

}  // namespace
}  // namespace qm::bridge
