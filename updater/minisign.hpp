#pragma once
// Verification of minisign signatures: Ed25519 over the package bytes ("Ed") or over their
// BLAKE2b-512 digest ("ED").
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/package_file.hpp"

namespace qm::updater {

using Blake2bDigest = std::array<unsigned char, 64>;

// Unkeyed BLAKE2b-512 fed piece by piece, so that a package is hashed as it is read.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::span<const unsigned char> bytes);
    [[nodiscard]] Blake2bDigest finish();

private:
    alignas(64) unsigned char m_state[384];
};

enum class SignatureAlgorithm { legacy, prehashed };

// Checks `package` against the signature text and public key text (both Base64 of the
// minisign files), reading it back from disk. Gives the trusted comment, which only now may be
// believed.
[[nodiscard]] Result<std::string> verify_signature(const PackageFile& package,
                                                   std::string_view signature_text,
                                                   std::string_view pubkey_text);
[[nodiscard]] Result<std::string> verify_signature(std::span<const unsigned char> package,
                                                   std::string_view signature_text,
                                                   std::string_view pubkey_text);

}  // namespace qm::updater
