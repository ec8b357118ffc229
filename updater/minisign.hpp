#pragma once
// Verification of minisign signatures: Ed25519 over the package bytes ("Ed") or over their
// BLAKE2b-512 digest ("ED").
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/package.hpp"

namespace qm::updater {

using Blake2bDigest = std::array<unsigned char, 64>;

// Unkeyed BLAKE2b-512 fed piece by piece, so a download can hash bytes as they arrive.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::span<const unsigned char> bytes);
    [[nodiscard]] Blake2bDigest finish();

private:
    alignas(64) unsigned char m_state[384];
};

enum class SignatureAlgorithm { legacy, prehashed };

// The algorithm of a signature text, when it is readable at all; lets a download decide to
// hash while bytes arrive. Errors are left to verify_signature.
[[nodiscard]] std::optional<SignatureAlgorithm> peek_signature_algorithm(
    std::string_view signature_text);

// Checks `package` against the signature text and public key text (both Base64 of the
// minisign files). `prehashed`, when given, is the BLAKE2b-512 digest of the same bytes,
// computed while they arrived. Gives the trusted comment, which only now may be believed.
[[nodiscard]] Result<std::string> verify_signature(const PackageBytes& package,
                                                   std::string_view signature_text,
                                                   std::string_view pubkey_text,
                                                   const Blake2bDigest* prehashed = nullptr);
[[nodiscard]] Result<std::string> verify_signature(std::span<const unsigned char> package,
                                                   std::string_view signature_text,
                                                   std::string_view pubkey_text);

}  // namespace qm::updater
