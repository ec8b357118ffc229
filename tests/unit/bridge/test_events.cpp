// Page events through the bridge on the in-process backend: the name rule, targets, the
// listener table per web view, delivery scripts, the program's own listeners, and the window
// events of a backend. Also the window getters and the app and path families that pages reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/events.hpp"
#include "bridge/scripts.hpp"
#include "build_settings.hpp"
#include "commands/register_all.hpp"
#include "config/config.hpp"
#include "shell/fake/fake_backend.hpp"
#include "tests/unit/support/two_window_app.hpp"

namespace qm::bridge {
namespace {

using shell::EventTarget;
using shell::SchemeRequest;
using shell::SchemeResponse;

// Origin of the shell's own pages. SetUp loads the window from it and call() sends it as the
// Origin header, so requests look as if they come from the page that was loaded.
const std::string kLocal = "shell://localhost";

// Paths as this system writes them: the path commands follow its rules.
#ifdef _WIN32
constexpr bool kWindows = true;
#else
// A constant rather than more #ifdefs lets both branches compile on every platform, so a mistake
// in the Windows branch shows up elsewhere too.
constexpr bool kWindows = false;
#endif
// Turns an expected path into the form this system answers with: "/a/c" stays as it is, or becomes
// "\a\c" on Windows. The argument is taken by value, so the caller's string is left alone.
std::string sys(std::string path) {
    if (kWindows)
        std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}
// On Windows a path without a drive letter, such as "/a", still depends on the current drive and
// does not count as absolute, so the absolute example needs its own spelling there.
const std::string kAbsolute = kWindows ? "C:\\a" : "/a";

// Windows "main" and "other" on the shell's own page, which may call the event commands.
class Events : public test::TwoWindowApp {
protected:
    // The order matters: the commands go into the table first, the table is then moved into the
    // builder by install, and the builder is moved into start. Neither may be used after its move.
    // A failed ASSERT here ends SetUp, and googletest then skips the test body.
    void SetUp() override {
        auto context = config::make_builtin_context();
        ASSERT_TRUE(context) << context.error().message;
        shell::AppBuilder builder;
        CommandTable table;
        commands::register_shell(table, {*context});
        ASSERT_TRUE(install(builder, *context, std::move(table)));
        shell::WindowConfig window;
        window.url = kLocal + "/index.html";
        window.width = 800;
        window.height = 600;
        auto started = start(std::move(builder), window);
        ASSERT_TRUE(started) << started.error().message;
    }

    // Digs the invoke key out of the init scripts of "main". The searched marker is 13 characters
    // long, so the key starts at pos + 13, and 20 characters are taken from there. The result is
    // empty if no script holds the marker, and requests then carry an empty key header.
    std::string key() {
        return on_loop([this] {
            for (const auto& script : m_fake->created.at("main")->setup.init_scripts) {
                auto pos = script.find("\"invokeKey\":\"");
                if (pos != std::string::npos)
                    return script.substr(pos + 13, 20);
            }
            return std::string();
        });
    }

    // Calls `command` from the page of window `label` over the scheme; the JSON answer, or the
    // rejection text as {"error": text}.
    Json call(const std::string& command, const Json& args, const std::string& label = "main") {
        // The request is put together by hand, as a page's script would send it. The key comes
        // from the scripts of "main" whatever `label` says; the label only picks the window whose
        // scheme handler gets the request.
        SchemeRequest r;
        r.method = "POST";
        r.url = "ipc://localhost/" + command;
        r.headers = {{"Shell-Invoke-Key", key()},
                     {"Origin", kLocal},
                     {"Shell-Callback", "1"},
                     {"Shell-Error", "2"},
                     {"Content-Type", "application/json"}};
        r.body = args.dump();
        // The promise is shared with the reply callback because a reply may come after the
        // two-second wait below has given up. With a plain local, such a late reply would write to
        // an object that is gone.
        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto future = promise->get_future();
        on_loop([&] {
            // The handler is called on the loop, while the waiting happens on the test's thread,
            // so the loop stays free to produce an answer that comes later. If the window has no
            // "ipc" scheme, nothing is called and the wait runs out.
            for (auto& [name, handler] : m_fake->created.at(label)->setup.schemes) {
                if (name == "ipc")
                    handler(r, [promise](SchemeResponse s) { promise->set_value(s); });
            }
            return 0;
        });
        // A missing answer becomes a plain JSON string, so the caller's comparison fails with
        // readable text instead of hanging the test run.
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            return "no answer";
        auto response = future.get();
        // Parsing without exceptions: a body that is not JSON gives a discarded value, which then
        // fails the caller's comparison.
        Json body = Json::parse(response.body, nullptr, false);
        bool ok = false;
        // Success is told by the Shell-Response header and not by the status code. Any other
        // value, or no such header, counts as a rejection, and the body is wrapped as the error.
        for (const auto& [k, v] : response.headers)
            ok |= k == "Shell-Response" && v == "ok";
        return ok ? body : Json{{"error", body}};
    }

    // Registers a listener through the page's command and gives back its id. The callback id 77 is
    // fixed so that a test can look for it in the script the page gets. On a refusal the
    // expectation fails and 0 is returned, since a function with a result cannot use ASSERT.
    uint32_t listen(const std::string& event, const Json& target, const std::string& label) {
        Json id = call("plugin:event|listen",
                       {{"event", event}, {"target", target}, {"handler", 77}}, label);
        EXPECT_TRUE(id.is_number_unsigned()) << id;
        return id.is_number_unsigned() ? id.get<uint32_t>() : 0;
    }

    // The delivery scripts evaluated in window `label` since `from`, after the loop has run
    // everything posted before.
    std::vector<std::string> deliveries(const std::string& label, size_t from = 0) {
        // A command answers before the work it posts; one turn of the loop lets that run.
        on_loop([] { return 0; });
        // The matches are copied out on the loop, because the list of evaluated scripts can grow
        // there while the test goes on. Scripts without the marker, such as those for other
        // purposes, are left out, so a test can count deliveries exactly.
        return on_loop([&] {
            std::vector<std::string> out;
            const auto& evals = m_fake->created.at(label)->evals;
            for (size_t i = from; i < evals.size(); ++i) {
                if (evals[i].find("__internal_unstable_listeners_function_id__") !=
                    std::string::npos)
                    out.push_back(evals[i]);
            }
            return out;
        });
    }
    // Number of scripts evaluated so far in the window. Take it just before the action under test
    // and hand it to deliveries() as `from`; taken later, it could skip the very script the test
    // waits for.
    size_t evals(const std::string& label) {
        return on_loop([&] { return m_fake->created.at(label)->evals.size(); });
    }
};

// The checks use fixed positions in `leading`: 4 is the path script and 6 the drag script. Adding
// or moving a script means changing both the `order` table and these indexes.
TEST(PageScripts, InTheirOrderWithThePlatformsSeparatorsAndTheOriginsOfTheTable) {
    PageScriptSettings settings;
    settings.invoke_key = "k";
    settings.window_label = settings.webview_label = "main";
    settings.internal_toggle_origins = {"shell://localhost"};
    settings.toggle_origins = {"shell://localhost", "https://www.quillmate.app"};
    auto without_opener = page_scripts(settings);
    // One telling piece of text per script, in the order the scripts must run. The size check
    // before the loop also keeps the indexing in range.
    const char* order[] = {"isShell",
                           "invokeKey",
                           "windowLabel",
                           "__SHELL_PATTERN__",
                           "plugins.path",
                           "__SHELL_EVENT_PLUGIN_INTERNALS__",
                           "data-shell-drag-region",
                           "__SHELL_INPUT__"};
    ASSERT_EQ(without_opener.leading.size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i)
        EXPECT_NE(without_opener.leading[i].find(order[i]), std::string::npos) << order[i];
    EXPECT_NE(
        without_opener.leading[6].find(
            R"({"internalOrigins":["shell://localhost"],"toggleOrigins":["shell://localhost","https://www.quillmate.app"]})"),
        std::string::npos);
    // The separators with the URL form left at its default. They follow the settings and not the
    // system the test runs on, which is why both forms can be checked in one test.
    EXPECT_NE(without_opener.leading[4].find(R"({"delimiter":":","sep":"/"})"), std::string::npos);
    ASSERT_TRUE(without_opener.global_api);
    for (const char* ns : {"shell.event =", "shell.app =", "shell.path =", "shell.window =",
                           "shell.webviewWindow =", "shell.opener =", "shell.process ="}) {
        EXPECT_NE(without_opener.global_api->find(ns), std::string::npos) << ns;
    }

    // Switching the URL form is what turns the separators into ";" and a backslash. The raw string
    // below shows two backslashes because the script holds JSON, where a single one is written
    // escaped.
    settings.scheme_url_form = shell::SchemeUrlForm::http_localhost;
    // Giving origins for opening links adds exactly one script, and it goes last, so the positions
    // of the others do not shift. Turning global_api off leaves that member empty.
    settings.open_url_origins = std::vector<std::string>{"http://shell.localhost"};
    settings.global_api = false;
    auto with_opener = page_scripts(settings);
    ASSERT_EQ(with_opener.leading.size(), std::size(order) + 1);
    EXPECT_NE(with_opener.leading[4].find(R"({"delimiter":";","sep":"\\"})"), std::string::npos);
    EXPECT_NE(with_opener.leading.back().find(R"({"origins":["http://shell.localhost"]})"),
              std::string::npos);
    EXPECT_FALSE(with_opener.global_api);
}

TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
    // Each of the four marks '-', '/', ':' and '_' occurs in at least one of these names.
    for (const char* good : {"a", "deep-link://new-url", "shell://resize", "A_b-9:x/y"}) {
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    }
    // The name is written between single quotes in the delivery script, so a quote, backslash or
    // line break in it would alter the script itself. The accented letter fails too: letters here
    // means the ASCII ones. An empty name is no name.
    for (const char* bad : {"", "a b", "a.b", "a'b", "é", "a\\b", "a\nb", "x');alert(1);('"}) {
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    }
}

TEST(EventTargets, WhoHearsAnEventForWhichTarget) {
    // `target` is whom the event is sent to, `window` the label of the window the listener lives
    // in, and `filter` what the listener asked to hear. `hears` is true when place and filter both
    // fit the target.
    struct Case {
        EventTarget target;
        std::string window;
        EventTarget filter;
        bool hears;
    };
    const EventTarget any = EventTarget::any();
    // Two listeners in "main" show that the kind counts as well as the label: an event for window
    // "main" passes a filter on window "main", but not one on web view "main". A filter by any
    // label "main" accepts it, as it ignores the kind.
    const Case cases[] = {
        {any, "main", any, true},
        {any, "main", EventTarget::window("other"), true},
        // A window label: the listeners living in that window, whatever they listen on there.
        {EventTarget::window("main"), "main", any, true},
        {EventTarget::window("main"), "other", any, false},
        {EventTarget::window("main"), "main", EventTarget::window("main"), true},
        {EventTarget::window("main"), "main", EventTarget::window("other"), false},
        {EventTarget::window("main"), "main", EventTarget::webview("main"), false},
        {EventTarget::window("main"), "main", EventTarget::any_label("main"), true},
        // A web-view label likewise.
        {EventTarget::webview("other"), "other", any, true},
        {EventTarget::webview("other"), "main", any, false},
        {EventTarget::webview("main"), "main", EventTarget::window("main"), false},
        {EventTarget::any_label("other"), "other", EventTarget::webview("other"), true},
        {EventTarget::webview_window("main"), "main", any, true},
        // The application: listeners on everything or on the application, wherever they live.
        {EventTarget::app(), "main", any, true},
        {EventTarget::app(), "other", EventTarget::app(), true},
        {EventTarget::app(), "main", EventTarget::window("main"), false},
        {any, "main", EventTarget::app(), true},
    };
    for (const auto& c : cases) {
        // The same label is passed for the window and the web view, since in these cases each
        // window holds one web view of its own name.
        EXPECT_EQ(event_reaches(c.target, c.window, c.window, c.filter), c.hears)
            << json_text(event_target_json(c.target)) << " to a listener in " << c.window << " on "
            << json_text(event_target_json(c.filter));
    }
}

TEST(EventTargets, ParsedFromPagesStrictly) {
    // A window target needs its label, while the application target has none.
    EXPECT_EQ(*parse_event_target(Json::parse(R"({"kind":"Window","label":"main"})")),
              EventTarget::window("main"));
    EXPECT_EQ(*parse_event_target(Json::parse(R"({"kind":"App"})")), EventTarget::app());
    // In turn: a bare string instead of an object, a window without a label, an unknown kind, and
    // a label without a kind. Each is refused rather than replaced by a default target.
    for (const char* bad :
         {R"("main")", R"({"kind":"Window"})", R"({"kind":"Nope"})", R"({"label":"main"})"}) {
        EXPECT_FALSE(parse_event_target(Json::parse(bad))) << bad;
    }
}

// The drag script of a web view learns from the permission table which origins may call which
// toggle: the shell's own pages the internal one, the hosted application's the title bar's.
TEST_F(Events, TheDragScriptCarriesTheOriginsThePermissionTableAllows) {
    // The lambda returns a copy of the scripts, so the search below can run on the test's thread.
    auto scripts = on_loop([this] { return m_fake->created.at("main")->setup.init_scripts; });
    auto drag = std::find_if(scripts.begin(), scripts.end(), [](const std::string& s) {
        return s.find("data-shell-drag-region") != std::string::npos;
    });
    ASSERT_NE(drag, scripts.end());
    std::string hosted(build::remote_origins.substr(0, build::remote_origins.find(';')));
    // The local origins come first in both lists. The order matters because the test compares the
    // configuration as text, not as a set.
    Json internal = Json::array({"shell://localhost", "ipc://localhost"});
    Json toggle = internal;
    // Splits the hosted origins at the semicolons: "a;b" adds "a" and then "b". A semicolon at the
    // end adds no empty entry, because the loop stops once nothing is left.
    for (std::string_view rest = build::remote_origins; !rest.empty();) {
        auto semicolon = rest.find(';');
        toggle.push_back(std::string(rest.substr(0, semicolon)));
        rest = semicolon == std::string_view::npos ? "" : rest.substr(semicolon + 1);
    }
    std::string config = json_text({{"internalOrigins", internal}, {"toggleOrigins", toggle}});
    EXPECT_NE(drag->find(config), std::string::npos) << config;
    // Without an opener plugin there is no link interception.
    for (const auto& script : scripts)
        EXPECT_EQ(script.find("Link interception"), std::string::npos);
}

TEST_F(Events, NamesAreCheckedByEveryCommandWithTheExactText) {
    // The refusal ends with the refused name itself, so the whole text is compared, not just the
    // fact that the call failed.
    const std::string refusal =
        "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b";
    Json any = {{"kind", "Any"}};
    EXPECT_EQ(call("plugin:event|listen", {{"event", "a b"}, {"target", any}, {"handler", 1}}),
              (Json{{"error", refusal}}));
    // The listen above was refused, so there is no listener to remove; the answer is still about
    // the name.
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "a b"}, {"eventId", 1}}),
              (Json{{"error", refusal}}));
    EXPECT_EQ(call("plugin:event|emit", {{"event", "a b"}}), (Json{{"error", refusal}}));
    EXPECT_EQ(call("plugin:event|emit_to", {{"event", "a b"}, {"target", any}}),
              (Json{{"error", refusal}}));
    // A name may be long enough for any real event, and no longer.
    const Json too_long = Json{{"error", "event names are at most 256 characters long"}};
    // One character over the bound of 256. The letters are all permitted, so length is the one
    // reason left to refuse, and it has its own text.
    EXPECT_EQ(call("plugin:event|listen",
                   {{"event", std::string(257, 'a')}, {"target", any}, {"handler", 1}}),
              too_long);
    EXPECT_EQ(call("plugin:event|emit", {{"event", std::string(2000, 'a')}}), too_long);
    EXPECT_FALSE(call("plugin:event|listen",
                      {{"event", std::string(256, 'a')}, {"target", any}, {"handler", 1}})
                     .contains("error"));
}

// Listeners belong to the page that made them: a navigation takes them along, and the bound
// on their number is one page's, not shared by every page the web view ever showed.
TEST_F(Events, ListenersGoWithTheirPage) {
    Json any = {{"kind", "Any"}};
    // Fills the page's share exactly; listen() checks that each of these calls succeeds. The next
    // one must then be refused.
    for (size_t i = 0; i < EventListeners::kMaxPerWebview; ++i)
        (void)listen("ping", any, "main");
    EXPECT_EQ(call("plugin:event|listen", {{"event", "ping"}, {"target", any}, {"handler", 1}}),
              (Json{{"error", "too many event listeners in web view main"}}));
    size_t before = evals("main");
    on_loop([this] {
        // Stands for a navigation: the web view stays, its page is replaced.
        m_fake->created.at("main")->new_document();
        return 0;
    });
    // They go as the next page starts, not when an event or a listener next comes along.
    EXPECT_EQ(on_loop([this] { return m_app.table_sizes().at("main: event listeners"); }), 0u);
    EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}}), Json(nullptr));
    EXPECT_EQ(deliveries("main", before), std::vector<std::string>{})
        << "the old page's listeners hear nothing";
    // This succeeds although the page before had used up the whole bound, so the count started
    // again from zero.
    uint32_t fresh = listen("ping", any, "main");
    before = evals("main");
    EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}}), Json(nullptr));
    auto delivered = deliveries("main", before);
    ASSERT_EQ(delivered.size(), 1u);
    // The script ends with the list of ids it serves. With the brackets in the search, id 5
    // matches "[5]" but neither "[15]" nor "[4,5]", so the new listener must be the sole receiver.
    EXPECT_NE(delivered[0].find("[" + std::to_string(fresh) + "]"), std::string::npos)
        << delivered[0];
}

TEST_F(Events, ListenRecordsInThePageFirstThenAnswersWithANewId) {
    // The script of the first listen lands at this index. It is looked at after the command has
    // answered, which shows that the page had its record by then.
    size_t before = evals("main");
    uint32_t first = listen("ping", {{"kind", "Any"}}, "main");
    uint32_t second = listen("ping", {{"kind", "Any"}}, "main");
    EXPECT_NE(first, second);
    auto scripts = on_loop([&] { return m_fake->created.at("main")->evals; });
    // Guards the indexing below: two listens must have added at least two scripts.
    ASSERT_GE(scripts.size(), before + 2);
    // No prototype, non-enumerable entries, the handler's callback id.
    EXPECT_NE(scripts[before].find("Object.create(null)"), std::string::npos);
    EXPECT_NE(scripts[before].find("enumerable: false"), std::string::npos);
    EXPECT_NE(scripts[before].find("handlerId: 77"), std::string::npos);
    EXPECT_NE(scripts[before].find(std::to_string(first)), std::string::npos);
}

// Only window "main" may call the event commands, so the listeners of both windows are put in
// a table of the test's own, which the bridge's delivery serves as it serves its own.
TEST_F(Events, EmitToReachesOnlyTheWindowsTheTargetNames) {
    auto table = std::make_shared<EventListeners>();
    // The two filters differ on purpose: the listener in "main" hears everything, the one in
    // "other" just what is sent to its label. That difference decides the application case below.
    uint32_t in_main = *table->add("main", "main", "ping", EventTarget::any());
    uint32_t in_other = *table->add("other", "other", "ping", EventTarget::any_label("other"));
    (void)*table->add("main", "main", "pong", EventTarget::any());  // never delivered
    auto deliver = event_delivery(table);
    // The end of a delivery script for one listener: id 3 gives ", [3]) })()". A second id in the
    // list, such as that of the "pong" listener, would break the match.
    auto ids = [](uint32_t id) { return ", [" + std::to_string(id) + "]) })()"; };

    struct Case {
        EventTarget target;
        bool main, other;
    };
    // An event for the application reaches "main", whose listener takes anything, but not "other",
    // whose listener is bound to a label. An event for everyone passes both filters.
    const Case cases[] = {
        {EventTarget::window("main"), true, false},
        {EventTarget::webview("other"), false, true},
        {EventTarget::any_label("other"), false, true},
        {EventTarget::app(), true, false},
        {EventTarget::any(), true, true},
    };
    for (const auto& c : cases) {
        // Counted anew in each round, so that deliveries of earlier cases are not counted again.
        size_t main_before = evals("main"), other_before = evals("other");
        deliver(m_app, c.target, "ping", Json{{"n", 1}});
        auto to_main = deliveries("main", main_before);
        auto to_other = deliveries("other", other_before);
        std::string what = json_text(event_target_json(c.target));
        // These must be ASSERTs, because the checks below read the first element.
        ASSERT_EQ(to_main.size(), c.main ? 1u : 0u) << what;
        ASSERT_EQ(to_other.size(), c.other ? 1u : 0u) << what;
        if (c.main) {
            EXPECT_NE(to_main[0].find("{event: 'ping', payload: {\"n\":1}}"), std::string::npos);
            EXPECT_NE(to_main[0].find(ids(in_main)), std::string::npos);
        }
        if (c.other) {
            EXPECT_NE(to_other[0].find(ids(in_other)), std::string::npos);
        }
    }
}

TEST_F(Events, EmitToFromAPageGoesToTheNamedWindowOnly) {
    uint32_t id = listen("ping", {{"kind", "Any"}}, "main");
    size_t before = evals("main");
    // The listener in "main" accepts any event, yet hears nothing here: the target names another
    // window, and a wide filter does not make up for that.
    EXPECT_EQ(call("plugin:event|emit_to",
                   {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "ping"}}),
              Json(nullptr));
    EXPECT_TRUE(deliveries("main", before).empty());
    EXPECT_EQ(call("plugin:event|emit_to",
                   {{"target", {{"kind", "Webview"}, {"label", "main"}}}, {"event", "ping"}}),
              Json(nullptr));
    auto delivered = deliveries("main", before);
    ASSERT_EQ(delivered.size(), 1u);
    // An emit without a payload arrives as null, not as a missing field.
    EXPECT_NE(delivered[0].find("payload: null}, [" + std::to_string(id) + "]"), std::string::npos);
}

TEST_F(Events, PageAndProgramShareOneEventSystem) {
    std::promise<std::string> heard;
    // A promise takes a value once and throws on the second try. This test emits the event twice,
    // so the listener passes on just the first payload.
    std::atomic<bool> first{true};
    on_loop([&] {
        return m_app.listen("deep-link://new-url", [&](const std::string& payload) {
            if (first.exchange(false))
                heard.set_value(payload);
        });
    });
    uint32_t id = listen("deep-link://new-url", {{"kind", "Any"}}, "main");

    // A page's emit reaches the program's listener and the pages' listeners.
    size_t before = evals("main");
    // The inner braces around the single string make a JSON array of one element, as the text
    // expected below shows.
    EXPECT_EQ(call("plugin:event|emit",
                   {{"event", "deep-link://new-url"}, {"payload", {"quillmate://x?y=1"}}}),
              Json(nullptr));
    // Waits until the program's listener has run. It receives the payload as JSON text, not as a
    // parsed value.
    EXPECT_EQ(heard.get_future().get(), R"(["quillmate://x?y=1"])");
    EXPECT_EQ(deliveries("main", before).size(), 1u);

    // The program's emit reaches the pages.
    before = evals("main");
    // Sent from the test's thread; the turn of the loop inside deliveries() lets the delivery
    // happen before the scripts are read.
    m_app.emit("deep-link://new-url", Json::array({"quillmate://z"}));
    auto delivered = deliveries("main", before);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find(R"(payload: ["quillmate://z"]}, [)" + std::to_string(id) + "]"),
              std::string::npos);
}

TEST_F(Events, AfterUnlistenNothingIsDelivered) {
    uint32_t id = listen("tick", {{"kind", "Any"}}, "main");
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", id}}), Json(nullptr));
    // Counted after the unlisten, so whatever script that command ran in the page stays out of the
    // comparison.
    size_t before = evals("main");
    m_app.emit("tick", 1);
    EXPECT_TRUE(deliveries("main", before).empty());
}

TEST_F(Events, TheBackendsWindowEventsReachTheWindowsListeners) {
    // Two listeners with different names and filters, so the id in each delivery tells which of
    // them was served.
    uint32_t resize = listen("shell://resize", {{"kind", "Window"}, {"label", "main"}}, "main");
    uint32_t close = listen("shell://close-requested", {{"kind", "Any"}}, "main");

    size_t before = evals("main");
    // SetUp made the window 800 by 600. After maximizing, the event and the getter must both
    // report 1600 by 1200, and the event goes to the resize listener alone.
    EXPECT_EQ(call("plugin:window|toggle_maximize", Json::object()), Json(nullptr));
    auto delivered = deliveries("main", before);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find(R"(payload: {"height":1200,"width":1600}}, [)" +
                                std::to_string(resize) + "]"),
              std::string::npos)
        << delivered[0];
    EXPECT_EQ(call("plugin:window|is_maximized", Json::object()), Json(true));
    EXPECT_EQ(call("plugin:window|inner_size", Json::object()),
              (Json{{"width", 1600}, {"height", 1200}}));

    // The close is told to the window's page.
    before = evals("main");
    // Reported straight from the fake window, as when the user presses its close button. This only
    // asks for the close; the window is still there to receive the event.
    on_loop([&] {
        m_fake->created.at("main")->report(shell::WindowEvent::close_requested());
        return 0;
    });
    delivered = deliveries("main", before);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find("[" + std::to_string(close) + "]"), std::string::npos);
    // Its end reaches the listeners elsewhere, here the program's own.
    std::promise<std::string> ended;
    // The listener must be in place before the close below. The wait on `ended` has no time limit,
    // so an event that came earlier would leave the test hanging.
    on_loop([&] {
        return m_app.listen("shell://destroyed",
                            [&ended](const std::string& payload) { ended.set_value(payload); });
    });
    EXPECT_EQ(call("plugin:window|close", Json::object(), "main"), Json(nullptr));
    EXPECT_EQ(ended.get_future().get(), R"({"label":"main"})");
}

TEST_F(Events, AppAndPathFamiliesAnswerFromTheShell) {
    EXPECT_EQ(call("plugin:app|version", Json::object()), Json("2.3.5"));
    EXPECT_EQ(call("plugin:app|name", Json::object()), Json("Quillmate"));
    EXPECT_EQ(call("plugin:app|identifier", Json::object()), Json("app.quillmate.desktop"));
    // The two lists differ in form: web views come as objects that also name their window, windows
    // as bare labels.
    EXPECT_EQ(call("plugin:webview|get_all_webviews", Json::object()),
              Json::parse(R"([{"label":"main","windowLabel":"main"},
                              {"label":"other","windowLabel":"other"}])"));
    EXPECT_EQ(call("plugin:window|get_all_windows", Json::object()),
              Json::array({"main", "other"}));

    // `command` is the part after "plugin:path|". A refusal is written as an object with "error",
    // the form in which call() returns it.
    struct Case {
        std::string command;
        Json args;
        Json answer;
    };
    // Join puts the parts together and then resolves them: "/a", "b/" and "../c" make "/a/b/../c",
    // which is "/a/c". Normalize drops the ".", the doubled slash and the one at the end. An
    // extension is what follows the last dot, so "b.tar.gz" gives "gz". Below a base directory,
    // both ".." and an absolute path are refused, as either would lead out of it.
    const Case cases[] = {
        {"join", {{"paths", {"/a", "b/", "../c"}}}, sys("/a/c")},
        {"normalize", {{"path", "/a/./b//c/"}}, sys("/a/b/c")},
        {"dirname", {{"path", "/a/b/c.txt"}}, sys("/a/b")},
        {"dirname", {{"path", "/"}}, {{"error", "Couldn't get the parent directory"}}},
        {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
        {"extname", {{"path", "/a/b"}}, {{"error", "Couldn't get the extension of the file"}}},
        {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
        {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
        {"is_absolute", {{"path", kAbsolute}}, true},
        {"is_absolute", {{"path", "a"}}, false},
        {"resolve_directory",
         {{"directory", 14}, {"path", "../../etc"}},
         {{"error", "cannot leave the base directory with '..'"}}},
        {"resolve_directory",
         {{"directory", 14}, {"path", kAbsolute}},
         {{"error", "cannot use an absolute path below a base directory"}}},
        {"resolve_directory", {{"directory", 99}}, {{"error", "unknown base directory 99"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("plugin:path|" + c.command, c.args), c.answer) << c.command << c.args;
    }

    Json app_data = call("plugin:path|resolve_directory", {{"directory", 14}, {"path", "x"}});
    ASSERT_TRUE(app_data.is_string()) << app_data;
    // Just the end is compared, because the part before it depends on the user and the system.
    EXPECT_TRUE(app_data.get<std::string>().ends_with(sys("/app.quillmate.desktop/x"))) << app_data;
}

TEST_F(Events, CommandsOfTheTableThatTheShellLacksAreNotFound) {
    // The error names the command without its plugin: for "plugin:menu|new" the text after the bar
    // is "new", which gives "Command new not found".
    for (const char* command : {"plugin:menu|new", "plugin:tray|new", "plugin:image|size",
                                "plugin:window|activity_name"}) {
        EXPECT_EQ(
            call(command, Json::object()),
            (Json{{"error", "Command " +
                                std::string(command).substr(std::string(command).find('|') + 1) +
                                " not found"}}))
            << command;
    }
}

}  // namespace
}  // namespace qm::bridge
