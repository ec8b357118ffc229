#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/runtime.hpp"

namespace qm::shell {
namespace {

// With its only worker busy, the runtime stops: the queued task is let go of at once and never
// runs, later spawns are ignored, and the busy worker finishes its task and ends.
TEST(Runtime, StopsWithWorkStillQueued) {
    Runtime runtime(1);
    std::promise<void> started, release;
    auto release_future = release.get_future().share();
    std::atomic<bool> busy_done{false}, queued_ran{false}, late_ran{false};
    runtime.spawn([&, release_future] {
        started.set_value();
        release_future.wait();
        busy_done = true;
    });
    started.get_future().wait();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    runtime.spawn([&, held] { queued_ran = true; });
    held.reset();

    runtime.stop();
    EXPECT_TRUE(watch.expired()) << "a queued task outlived the stop";
    runtime.spawn([&] { late_ran = true; });

    release.set_value();
    for (int i = 0; i < 200 && !busy_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(busy_done);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(late_ran);
}

TEST(Runtime, RunsEveryTaskWhileRunning) {
    Runtime runtime(3);
    constexpr int kTasks = 100;
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([&] {
            if (++ran == kTasks)
                all.set_value();
        });
    }
    EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran, kTasks);
}

// Ending the runtime waits only for idle workers: not for one inside a task, and not for the
// very worker whose task drops the last reference to the runtime.
TEST(Runtime, EndingNeverWaitsForABusyWorker) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto busy = std::make_unique<Runtime>(2);
    busy->spawn([&, released] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    auto ending = std::async(std::launch::async, [&] { busy.reset(); });
    EXPECT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();

    auto last = std::make_shared<Runtime>(2);
    std::promise<void> go, done;
    auto went = go.get_future().share();
    last->spawn([&done, went, keep = last]() mutable {
        went.wait();
        keep.reset();  // the runtime ends here, on its own worker
        done.set_value();
    });
    last.reset();
    go.set_value();
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace qm::shell
