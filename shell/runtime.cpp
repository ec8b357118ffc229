#include "shell/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::shell {

// Shared with the workers, so that a worker still inside a long network call when the runtime
// goes away touches nothing that was freed.
struct Runtime::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

namespace {
void work(const std::shared_ptr<Runtime::State>& state);
}

Runtime::Runtime(size_t threads) : m_state(std::make_shared<State>()) {
    for (size_t i = 0; i < threads; ++i) {
        std::thread([state = m_state] { work(state); }).detach();
    }
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    // Dropped outside the lock: a task's captures may spawn or stop as they go.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->queue);
    }
    m_state->wake.notify_all();
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        m_state->queue.push_back(std::move(task));
    }
    m_state->wake.notify_one();
}

namespace {
void work(const std::shared_ptr<Runtime::State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                return;
            task = std::move(state->queue.front());
            state->queue.pop_front();
        }
        task();
    }
}
}  // namespace

}  // namespace qm::shell
