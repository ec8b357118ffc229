#pragma once
// Errors are values: every fallible operation across a module boundary returns Result<T>.
#include <expected>
#include <string>
#include <type_traits>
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

// Propagation, for a function that returns a Result:
//     auto value = QM_TRY(parse(text));   // the value of a Result<T>
//     QM_TRY(write(value));               // a Result<void>
// When the operand fails, the enclosing function returns its error unchanged; otherwise the
// expression gives the operand's value, moved out. Where a caller words the failure itself, or
// branches on it, the plain `if (!r)` stays. A GNU statement expression, which g++ and clang
// both accept; it is a macro because only a macro can return from its caller. The operand is a
// temporary or moved: a named result, or one a function returns by reference, would be emptied
// behind its owner's back.
#define QM_TRY(...)                                                                            \
    ({                                                                                         \
        static_assert(!std::is_lvalue_reference_v<decltype((__VA_ARGS__))>,                    \
                      "QM_TRY moves the value out: give it a temporary or std::move(result)"); \
        auto&& qm_try_result_ = (__VA_ARGS__);                                                 \
        if (!qm_try_result_)                                                                   \
            return std::unexpected(std::move(qm_try_result_).error());                         \
        std::move(qm_try_result_).value();                                                     \
    })
