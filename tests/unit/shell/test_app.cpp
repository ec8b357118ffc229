// The shell through the in-process backend: work posted to a window that is gone, the order in
// which events reach listeners, and what the application's end lets go of.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"

namespace qm::shell {
namespace {

using fake::FakeBackend;

// Runs an application on the fake backend on this thread. `steps` run one per turn of the loop,
// in order, each after everything posted by the one before; the loop ends after the last.
struct Steps {
    std::vector<std::function<void(AppHandle&, FakeBackend&)>> list;
};

void run_step(std::shared_ptr<const Steps> steps, FakeBackend* fake, WeakAppHandle weak, size_t i) {
    auto app = weak.lock();
    if (!app.valid())
        return;
    if (i == steps->list.size())
        return app.exit(0);
    steps->list[i](app, *fake);
    app.post([=] { run_step(steps, fake, weak, i + 1); });
}

Result<int> run(Steps steps) {
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend* fake = backend.get();
    AppBuilder builder;
    builder.backend(std::move(backend));
    auto shared = std::make_shared<const Steps>(std::move(steps));
    builder.setup([shared, fake](AppHandle& app) -> Result<void> {
        app.post([shared, fake, weak = WeakAppHandle(app)] { run_step(shared, fake, weak, 0); });
        return {};
    });
    return builder.run_returning();
}

WindowConfig window_config(const std::string& label) {
    WindowConfig config;
    config.label = label;
    config.url = "https://example.test/";
    return config;
}

TEST(Window, PostedWorkAfterTheWindowIsGoneDoesNothing) {
    std::shared_ptr<Window> window;
    std::atomic<bool> ran_after{false};
    std::vector<std::string> evals;
    Result<void> navigated;
    auto code = run({{
        [&](AppHandle& app, FakeBackend&) {
            // A second window keeps the program running when the first closes.
            ASSERT_TRUE(app.create_window(window_config("other")));
            window = *app.create_window(window_config("w"));
            window->eval("before");
        },
        [&](AppHandle&, FakeBackend&) {
            window->native()->close();  // as the user closing it
            EXPECT_FALSE(window->alive());
            window->run_on_loop([&](NativeWindow&) { ran_after = true; });
            window->eval("after");
            // From a worker too, as a late reply would come.
            std::thread([&] { window->eval("from a worker"); }).join();
            navigated = window->navigate("https://example.test/next");
        },
        [&](AppHandle& app, FakeBackend& fake) {
            evals = fake.created.at("w")->evals;
            EXPECT_EQ(app.get_window("w"), nullptr);
        },
    }});
    ASSERT_TRUE(code);
    EXPECT_EQ(evals, std::vector<std::string>{"before"});
    EXPECT_FALSE(ran_after);
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().message, "window not found");
    // The application has ended: the window's work has nowhere to go.
    window->eval("after the end");
    window->run_on_loop([&](NativeWindow&) { ran_after = true; });
    EXPECT_FALSE(ran_after);
}

// A page may ask for developer tools; only a development build ever opens them.
TEST(Window, DeveloperToolsOpenInDevelopmentBuildsOnly) {
    std::vector<std::string> operations;
    auto code = run({{
        [&](AppHandle& app, FakeBackend&) {
            auto window = app.create_window(window_config("w"));
            ASSERT_TRUE(window);
            (*window)->run_on_loop([](NativeWindow& native) { native.toggle_devtools(); });
        },
        [&](AppHandle&, FakeBackend& fake) { operations = fake.created.at("w")->operations; },
    }});
    ASSERT_TRUE(code);
#ifdef NDEBUG
    EXPECT_EQ(operations, std::vector<std::string>{});
#else
    EXPECT_EQ(operations, std::vector<std::string>{"toggle_devtools"});
#endif
}

TEST(Events, ReachListenersInOrder) {
    std::vector<std::string> log;
    auto code = run({{
        [&](AppHandle& app, FakeBackend&) {
            app.listen("a", [&](const std::string& p) { log.push_back("first a " + p); });
            app.listen("b", [&](const std::string& p) { log.push_back("b " + p); });
            auto once = std::make_shared<uint64_t>();
            *once = app.listen("a", [&, weak = WeakAppHandle(app), once](const std::string& p) {
                log.push_back("once a " + p);
                auto app = weak.lock();
                app.unlisten(*once);
                // A listener added while an event is delivered sees only later ones.
                app.listen("a", [&](const std::string& p) { log.push_back("late a " + p); });
            });
            app.emit("a", 1);
            app.emit("b", Json::array({"x"}));
            // From another thread the order is the emitting thread's.
            std::thread([app] {
                app.emit("a", 2);
                app.emit("c", 3);
                app.emit("a", "three");
            }).join();
        },
    }});
    ASSERT_TRUE(code);
    EXPECT_EQ(log, (std::vector<std::string>{"first a 1", "once a 1", "b [\"x\"]", "first a 2",
                                             "late a 2", "first a \"three\"", "late a \"three\""}));
}

// Nothing the application owns or queued keeps it alive past its run: not a window left open,
// not a listener, a service or a queued task holding a weak or strong handle.
TEST(App, EndsWithItsRun) {
    WeakAppHandle weak;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    std::atomic<bool> queued_ran{false};
    auto code = run({{
        [&](AppHandle& app, FakeBackend&) {
            weak = WeakAppHandle(app);
            ASSERT_TRUE(app.create_window(window_config("open at the end")));
            app.listen("e", [weak = WeakAppHandle(app)](const std::string&) { (void)weak; });
            app.manage(std::make_shared<WeakAppHandle>(app));
            // Keeps every worker busy, so the next task is still queued at the end.
            for (int i = 0; i < 4; ++i)
                app.spawn([release_future] { release_future.wait(); });
            app.spawn([&queued_ran, app] { queued_ran = true; });
        },
    }});
    ASSERT_TRUE(code);
    EXPECT_FALSE(weak.lock().valid());
    release.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace qm::shell
