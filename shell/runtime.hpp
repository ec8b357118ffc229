#pragma once
// The async runtime: a small pool of worker threads for network and command work, so that
// nothing slow ever runs on the loop thread.
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qm::shell {

class Runtime {
public:
    explicit Runtime(size_t threads = 4);
    // Stops, then waits for every worker that is not inside a task to end; a worker still
    // running one (a network call, say) is left to end on its own after it.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues `task` for a worker; does nothing once stopped.
    void spawn(std::function<void()> task);
    // Workers end after the task they are running, if any; tasks still queued are dropped
    // without running. Idempotent; the destructor stops too.
    void stop();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_workers;
};

}  // namespace qm::shell
