#pragma once
// Z85 (ZeroMQ Base-85) text of random bytes: the form of the invoke key pages send back.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm::bridge {

// Z85 (ZeroMQ Base-85); the input length must be a multiple of 4.
[[nodiscard]] Result<std::string> z85_encode(std::string_view bytes);

}  // namespace qm::bridge
