// Signature checking of update packages. The input is the public key file, NUL, the signature
// file, NUL, the package; the key and the signature are handed over as Base64, as the build
// setting and the manifest give them. Whatever the bytes, verification answers with a value.
#include <sodium.h>

#include "base/text.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace qm::updater;
using qm::base64_decode;

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view input = qm::fuzz::as_text(data, size);

    // The decoder is strict (padding required, no stray bits), so what it accepts is exactly
    // the canonical encoding of what it returns.
    if (auto decoded = base64_decode(input))
        require(base64(*decoded) == input, "accepted Base64 is canonical", input);
    auto round = base64_decode(base64(input));
    require(round && *round == input, "Base64 decodes what it encoded", input);

    auto fields = qm::fuzz::split(input, '\0', 3);
    if (fields.size() < 3)
        return 0;
    std::string pubkey = base64(fields[0]);
    std::string signature = base64(fields[1]);
    std::string_view package = fields[2];
    auto verified = verify_signature(as_bytes(package), signature, pubkey);
    require(verified || !verified.error().message.empty(), "a refusal says why");
    return 0;
}
