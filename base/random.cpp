/*
 * Turns system random bytes into text over a 62-character alphabet, drawing 32 bytes at a time
 * until enough characters are accepted.
 */
#include <array>

#include "base/random.hpp"

namespace qm {

Result<std::string> random_alphanumeric(size_t count) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < count) {
        std::array<unsigned char, 32> buf{};
        // A failed draw drops the characters gathered so far and passes the error on.
        if (auto r = system_random(buf.data(), buf.size()); !r)
            return std::unexpected(r.error());
        for (unsigned char b : buf) {
            // Rejection sampling keeps the draw uniform: 248 = 4 * 62.
            if (b < 248 && out.size() < count)
                out.push_back(alphabet[b % alphabet.size()]);
        }
    }
    return out;
}

}  // namespace qm
