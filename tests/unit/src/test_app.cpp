// The program's life through the in-process backend: plugin order, the start-up hook, exit
// statuses, restart, deep links.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "bridge/commands.hpp"
#include "commands/deep_link.hpp"
#include "config/config.hpp"
#include "shell/fake/fake_backend.hpp"
#include "src/program.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

namespace {

using qm::Json;
using qm::bridge::CommandTable;
using qm::bridge::InvokeReply;
using qm::shell::fake::FakeBackend;

struct Run {
    qm::Result<int> code = 0;
    qm::shell::ProcessEnd ended_by = qm::shell::ProcessEnd::exit;
    std::vector<std::vector<std::string>> relaunches;
    std::string stderr_text;
};

// The program's command table, as the bridge would hold it.
using Commands = std::shared_ptr<const CommandTable>;

// The threads of this process. The program leaves a worker that is inside a task (the start-up
// update check, say) to end on its own, and a test process that ends while one still does can
// hang for good under wine.
size_t thread_count() {
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return count;
#else
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
#endif
}

// Waits, up to a bound, for the threads a program run started to end.
void wait_for_threads(size_t count) {
    for (int i = 0; i < 1000 && thread_count() > count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(thread_count(), count) << "a thread of the program outlived it by ten seconds";
}

// Threads a test starts beside the loop, joined once the program has ended.
std::vector<std::thread> g_beside;
void beside(std::function<void()> work) {
    g_beside.emplace_back(std::move(work));
}

// The built-in context with the update endpoint on a closed local port: the start-up update
// check fails at once instead of reaching out to the real update service.
std::shared_ptr<const qm::config::BuiltinContext> offline_context() {
    auto builtin = qm::config::make_builtin_context();
    EXPECT_TRUE(builtin);
    auto context = std::make_shared<qm::config::BuiltinContext>(**builtin);
    context->config.plugins["updater"]["endpoints"] =
        Json::array({"https://127.0.0.1:9/latest.json"});
    return context;
}

// Builds the real program on a fake backend and runs it; `during` runs on the loop after start-up.
Run run_program(std::vector<std::string> args,
                std::function<void(qm::shell::AppHandle&, FakeBackend&, Commands)> during,
                bool fail_window = false, bool web_processes = false) {
    const size_t threads_before = thread_count();
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend* fake = backend.get();
    fake->fail_window_creation = fail_window;
    fake->web_processes = web_processes;
    Run run;
    qm::shell::AppBuilder builder;
    builder.backend(std::move(backend));
    auto context = offline_context();
    auto table = std::make_shared<CommandTable>();
    qm::app::configure(builder, *table, context, std::move(args));
    Commands commands = table;
    builder.setup([&](qm::shell::AppHandle& app) {
        auto r = qm::app::on_setup(app, *context);
        if (r && during)
            app.post([app, fake, during, commands]() mutable { during(app, *fake, commands); });
        return r;
    });
    builder.relauncher([&run](const std::vector<std::string>& a) {
        run.relaunches.push_back(a);
        return qm::Result<void>{};
    });
    testing::internal::CaptureStderr();
    run.code = builder.run_returning(&run.ended_by);
    run.stderr_text = testing::internal::GetCapturedStderr();
    for (auto& thread : g_beside)
        thread.join();
    g_beside.clear();
    wait_for_threads(threads_before);
    return run;
}

// Runs a command from the program's table as the bridge would, and waits for the answer.
InvokeReply call(const Commands& commands, const qm::shell::AppHandle& app,
                 const std::string& command, Json args) {
    auto name = qm::bridge::CommandName::parse(command);
    const auto* entry = commands->find(name);
    EXPECT_NE(entry, nullptr) << command;
    if (!entry)
        return InvokeReply::error("no such command");
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    qm::bridge::Invoke invoke{
        command,
        name.plugin,
        name.name,
        std::move(args),
        {},
        app,
        app.get_window("main"),
        qm::bridge::InvokeResolver([promise](InvokeReply r) { promise->set_value(r); }, command),
        nullptr};
    entry->handler(invoke, {});
    return promise->get_future().get();
}

TEST(Program, RegistersPluginsInOrderAndOpensTheMainWindow) {
    std::vector<std::string> names;
    std::string url, title;
    auto run =
        run_program({"quillmate"}, [&](qm::shell::AppHandle& app, FakeBackend& fake, Commands) {
            names = app.plugin_names();
            url = fake.created.at("main")->config.url;
            title = app.get_window("main")->native()->title();
            fake.created.at("main")->callbacks.on_window_destroyed("main");  // the user closes it
        });
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"opener", "deep-link", "updater", "process"}));
    EXPECT_EQ(url, qm::config::start_address_text());
    EXPECT_EQ(title, "Quillmate");
}

TEST(Program, ExitAndRestartEndWithTheDocumentedStatuses) {
    auto exit3 =
        run_program({"quillmate"}, [](qm::shell::AppHandle& app, FakeBackend&, Commands commands) {
            beside([app, commands] {
                EXPECT_EQ(call(commands, app, "plugin:process|exit", {{"code", 3}}).kind,
                          InvokeReply::Kind::json);
            });
        });
    ASSERT_TRUE(exit3.code);
    EXPECT_EQ(*exit3.code, 3);
    EXPECT_TRUE(exit3.relaunches.empty());

    auto restart = run_program({"quillmate", "quillmate://open?x=1"}, [](qm::shell::AppHandle& app,
                                                                         FakeBackend&,
                                                                         Commands commands) {
        beside([app, commands] { call(commands, app, "plugin:process|restart", Json::object()); });
    });
    ASSERT_TRUE(restart.code);
    EXPECT_EQ(*restart.code, 0);
    EXPECT_EQ(restart.ended_by, qm::shell::ProcessEnd::restart);
    EXPECT_EQ(restart.relaunches,
              (std::vector<std::vector<std::string>>{{"quillmate://open?x=1"}}));
}

TEST(Program, ExitRefusesAMissingOrNonIntegerCode) {
    std::vector<std::string> errors;
    auto run =
        run_program({"quillmate"}, [&](qm::shell::AppHandle& app, FakeBackend&, Commands commands) {
            beside([app, commands, &errors] {
                // Numbers near 2^64 would wrap into the status range through a plain cast.
                for (Json args : {Json::object(), Json{{"code", 1.5}}, Json{{"code", "3"}},
                                  Json{{"code", 4294967296}}, Json{{"code", UINT64_MAX}},
                                  Json{{"code", UINT64_MAX - 2}}, Json{{"code", INT64_MIN}}}) {
                    auto reply = call(commands, app, "plugin:process|exit", args);
                    EXPECT_EQ(reply.kind, InvokeReply::Kind::error);
                    errors.push_back(reply.value.get<std::string>());
                }
                app.exit(0);
            });
        });
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 0);
    ASSERT_EQ(errors.size(), 7u);
    EXPECT_EQ(errors[0], "command exit missing required key code");
    EXPECT_EQ(errors[1].rfind("invalid args `code` for command `exit`: ", 0), 0u) << errors[1];
}

TEST(Program, AWindowThatCannotBeCreatedStopsStartUp) {
    auto run = run_program({"quillmate"}, nullptr, /*fail_window=*/true);
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 101);
    EXPECT_EQ(run.stderr_text,
              "Failed to setup app: the fake backend refused to create a window\n");
}

// Fail closed: where the engine's web processes load the navigation filter, a program installed
// without the filter beside it (this test program has none) opens no window whose page's own
// navigations would reach other hosts.
TEST(Program, WithoutItsWebProcessFilterTheProgramDoesNotStart) {
    auto run = run_program({"quillmate"}, nullptr, /*fail_window=*/false, /*web_processes=*/true);
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 101);
    EXPECT_TRUE(run.stderr_text.starts_with(
        "Failed to setup app: the navigation filter of the web process is missing: "))
        << run.stderr_text;
    EXPECT_TRUE((run.stderr_text.ends_with("/web-process/libquillmate-web-process.so\n") ||
                 run.stderr_text.ends_with("\\web-process\\libquillmate-web-process.so\n")))
        << run.stderr_text;
}

// The link the program was started with is announced once the program's listener is there, so
// that it takes the window to the sign-in callback like any link announced later.
TEST(DeepLinks, TheStartingLinkIsKeptAndAnnouncedLinksMoveTheMainWindow) {
    Json current;
    std::vector<std::string> navigations;
    auto run = run_program(
        {"quillmate", "quillmate://auth?code=42&state=s#frag"},
        [&](qm::shell::AppHandle& app, FakeBackend& fake, Commands commands) {
            beside([&, app, commands] {
                current = call(commands, app, "plugin:deep-link|get_current", Json::object()).value;
                app.emit("deep-link://new-url",
                         Json::array({"quillmate://x?y=1", "quillmate://ignored?z=2"}));
                app.emit("deep-link://new-url", Json::array({"quillmate://no-query"}));
                // A '?' in the fragment is no query.
                app.emit("deep-link://new-url", Json::array({"quillmate://cb#f?code=1"}));
                app.emit("deep-link://new-url", Json::parse(R"({"not":"an array"})"));
                app.emit("deep-link://new-url", Json::array({"not a url"}));
                // Only an array of URLs throughout counts, though the first alone is followed.
                app.emit("deep-link://new-url", Json::array({"quillmate://ok?a=1", 5}));
                app.emit("deep-link://new-url", Json::array({"quillmate://ok?a=1", "not a url"}));
                app.post([&, app] {
                    navigations = fake.created.at("main")->navigations;
                    app.exit(0);
                });
            });
        });
    ASSERT_TRUE(run.code);
    EXPECT_EQ(current, Json::array({"quillmate://auth?code=42&state=s#frag"}));
    const std::string base =
        qm::config::hosted_app_scheme() + "://" + qm::config::hosted_app_host();
    EXPECT_EQ(navigations, (std::vector<std::string>{
                               base + "/auth/callback?code=42&state=s", base + "/auth/callback?y=1",
                               base + "/auth/callback?", base + "/auth/callback?"}));
}

TEST(DeepLinks, OnlyOneArgumentOfAConfiguredSchemeCounts) {
    const std::vector<std::string> schemes{"quillmate"};
    EXPECT_EQ(qm::commands::deep_link_from_args({"q", "quillmate://a"}, schemes), "quillmate://a");
    // Kept as parsed, the form every reader of it takes.
    EXPECT_EQ(qm::commands::deep_link_from_args({"q", "QUILLMATE://Auth?code=1"}, schemes),
              "quillmate://Auth?code=1");
    EXPECT_FALSE(qm::commands::deep_link_from_args({"q", "https://a"}, schemes));
    EXPECT_FALSE(
        qm::commands::deep_link_from_args({"q", "quillmate://a", "quillmate://b"}, schemes));
    EXPECT_FALSE(qm::commands::deep_link_from_args({"q", "not a url"}, schemes));
    EXPECT_FALSE(qm::commands::deep_link_from_args({"q"}, schemes));
}

}  // namespace
