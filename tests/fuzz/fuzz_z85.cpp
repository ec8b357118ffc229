// The Z85 encoder makes the bridge's invoke key, which the page scripts carry as a string
// literal. Checked against a decoder written here from the published Z85 alphabet and rules,
// so the encoder is not judged by its own arithmetic.
#include <array>
#include <optional>

#include "bridge/z85.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 5 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 5) {
        uint64_t value = 0;
        for (size_t j = 0; j < 5; ++j) {
            auto digit = kAlphabet.find(text[i + j]);
            if (digit == std::string_view::npos)
                return std::nullopt;
            value = value * 85 + digit;
        }
        if (value > UINT32_MAX)
            return std::nullopt;
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((value >> shift) & 0xFF);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view bytes = qm::fuzz::as_text(data, size);
    auto encoded = qm::bridge::z85_encode(bytes);
    require(encoded.has_value() == (bytes.size() % 4 == 0),
            "z85 encodes exactly the inputs whose length is a multiple of 4", bytes);
    if (!encoded)
        return 0;
    require(encoded->size() == bytes.size() / 4 * 5, "z85 makes 5 characters of every 4 bytes");
    // The key sits inside quotes in page scripts: no quote or backslash may appear.
    require(encoded->find_first_of("'\"\\`") == std::string::npos,
            "z85 text needs no escaping in a script", *encoded);
    auto decoded = decode(*encoded);
    require(decoded.has_value(), "z85 text decodes", *encoded);
    require(*decoded == bytes, "z85 decodes to the bytes it encoded", bytes);
    return 0;
}
