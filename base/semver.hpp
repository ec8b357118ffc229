#pragma once
// Semantic versions exactly as Semantic Versioning 2.0.0 writes them.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // without '-'
    std::string build;  // without '+'

    [[nodiscard]] static Result<SemVer> parse(std::string_view text);
    [[nodiscard]] std::string str() const;
};

// Precedence of SemVer 2.0.0, then build metadata as a final tie-breaker: no build metadata
// sorts before any, and two build texts compare identifier by identifier like pre-release ones,
// so 2.3.5+2 is newer than 2.3.5.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) {
    return compare(a, b) == 0;
}
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    return compare(a, b);
}

}  // namespace qm
