#pragma once
// Errors are values: every fallible operation across a module boundary returns Result<T>.
#include <expected>
#include <string>
#include <utility>

namespace qm {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failure side: `return fail("text");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace qm
