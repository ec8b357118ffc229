#pragma once
// Runs the built-in context's assembly on its own thread with an 8 MiB stack.
#include <functional>
#include <string>

namespace qm::app {

inline constexpr const char* kContextThreadName = "generated context creation";
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `work` on a new thread with the stack and name above and waits for it. Returns false with
// the system's error text when the thread cannot be created.
[[nodiscard]] bool run_on_big_stack(const std::function<void()>& work, std::string& error);

}  // namespace qm::app
