#pragma once
// The standard reason phrases of HTTP status codes, for the responses and errors that name one.
#include <string_view>

namespace qm {

// The standard reason phrase of an HTTP status code; empty when the code has none.
[[nodiscard]] std::string_view http_reason_phrase(int status);

}  // namespace qm
