/*
 * Writes each group of four bytes as five base-85 characters, so the text is a quarter longer than
 * the input and an empty input gives an empty text.
 */
#include "bridge/z85.hpp"

#include <cstdint>

namespace qm::bridge {

Result<std::string> z85_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (bytes.size() % 4 != 0)
        return fail("z85 input length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // The first byte of a group weighs most.
        uint32_t value = 0;
        for (size_t j = 0; j < 4; ++j)
            value = value * 256 + static_cast<unsigned char>(bytes[i + j]);
        char block[5];
        // Remainders come lowest digit first, so the block fills from its end: bytes 0, 0, 0, 86
        // give "00011".
        for (int k = 4; k >= 0; --k) {
            block[k] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

}  // namespace qm::bridge
