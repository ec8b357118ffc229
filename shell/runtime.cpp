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
    // One flag a worker: set from taking a task until the task and its captures are gone.
    std::vector<char> busy;
};

namespace {
void work(const std::shared_ptr<Runtime::State>& state, size_t index);
}

Runtime::Runtime(size_t threads) : m_state(std::make_shared<State>()) {
    m_state->busy.assign(threads, 0);
    m_workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
        m_workers.emplace_back([state = m_state, i] { work(state, i); });
}

Runtime::~Runtime() {
    stop();
    // A thread still ending while the process ends is what some process exits do not survive
    // (wine's can hang for good), so the idle workers, which end at once, are waited for. Once
    // stopped, an idle worker never takes a task again. A busy one may be this very thread,
    // when a task held the last reference to the application: its flag stays set until the
    // task's captures are gone, so it is never joined from itself.
    for (size_t i = 0; i < m_workers.size(); ++i) {
        bool busy = false;
        {
            std::lock_guard lock(m_state->mutex);
            busy = m_state->busy[i] != 0;
        }
        if (busy)
            m_workers[i].detach();
        else
            m_workers[i].join();
    }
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
void work(const std::shared_ptr<Runtime::State>& state, size_t index) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->busy[index] = 0;
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                return;
            task = std::move(state->queue.front());
            state->queue.pop_front();
            state->busy[index] = 1;
        }
        task();
        task = nullptr;
    }
}
}  // namespace

}  // namespace qm::shell
