#pragma once
// Whether the user has typed or pressed in a page of the program since it started, as the
// shell's own page script reports it. The application offers it as a service; the update waits
// for the window to close once it is set.
#include <atomic>

namespace qm::bridge {

inline constexpr const char* kUserInputPlugin = "__SHELL_INPUT__";

class UserInput {
public:
    void note() { m_seen.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool seen() const { return m_seen.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_seen{false};
};

}  // namespace qm::bridge
