// The application shell on the in-process backend, running on a thread of its own with two
// windows, "main" and "other", for tests that call into it from outside as pages and commands
// would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"

namespace qm::test {

class TwoWindowApp : public ::testing::Test {
protected:
    // Runs `builder` (with what the test installed on it) on the fake backend. Its start-up
    // hook gives `prepare` the application, then makes both windows from `window`. Returns once
    // they exist, or with the reason they do not.
    Result<void> start(shell::AppBuilder builder, shell::WindowConfig window,
                       std::function<void(shell::AppHandle&)> prepare = {}) {
        auto backend = std::make_unique<shell::fake::FakeBackend>();
        m_fake = backend.get();
        builder.backend(std::move(backend));
        // Told once: by the hook, or by the thread when the program ended without running it.
        auto ready = std::make_shared<std::promise<Result<void>>>();
        auto told = std::make_shared<std::atomic<bool>>(false);
        auto tell = [ready, told](Result<void> outcome) {
            if (!told->exchange(true))
                ready->set_value(std::move(outcome));
        };
        builder.setup([this, tell, window, prepare](shell::AppHandle& app) -> Result<void> {
            m_app = app;
            if (prepare)
                prepare(app);
            for (const char* label : {"main", "other"}) {
                auto config = window;
                config.label = label;
                if (auto made = app.create_window(config); !made) {
                    tell(std::unexpected(made.error()));
                    return std::unexpected(made.error());
                }
            }
            tell({});
            return {};
        });
        m_thread = std::thread([builder = std::move(builder), tell]() mutable {
            (void)builder.run_returning();
            tell(fail("the application ended before its windows were made"));
        });
        return ready->get_future().get();
    }

    void TearDown() override {
        if (m_app.valid())
            m_app.exit(0);
        if (m_thread.joinable())
            m_thread.join();
    }

    // Runs `f` on the loop thread, after everything queued there, and returns its result.
    template <class F>
    auto on_loop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        m_app.post([&task] { task(); });
        return result.get();
    }

    shell::fake::FakeBackend* m_fake = nullptr;
    shell::AppHandle m_app;
    std::thread m_thread;
};

}  // namespace qm::test
