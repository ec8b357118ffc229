#pragma once
// Random bytes from the operating system's source, and the random names made from them.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace qm {

// Fills `out` from the operating system's random source (getrandom / BCryptGenRandom).
[[nodiscard]] Result<void> system_random(void* out, size_t size);

// `count` characters drawn uniformly from [A-Za-z0-9].
[[nodiscard]] Result<std::string> random_alphanumeric(size_t count);

}  // namespace qm
