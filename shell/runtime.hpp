#pragma once
// The async runtime: a small pool of worker threads for network and command work, so that
// nothing slow ever runs on the loop thread.
#include <functional>
#include <memory>

namespace qm::shell {

class Runtime {
public:
    explicit Runtime(size_t threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace qm::shell
