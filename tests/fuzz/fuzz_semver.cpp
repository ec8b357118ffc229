// Versions come from the release manifest. The parser is strict, so any version it accepts is
// already canonical and prints back unchanged; the order decides whether an update applies and
// must be a total order, or "newer" depends on which side is asked.
#include "base/semver.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::strong_ordering flip(std::strong_ordering o) {
    return 0 <=> o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::vector<qm::SemVer> versions;
    for (auto line : qm::fuzz::split(qm::fuzz::as_text(data, size), '\n', 3)) {
        auto v = qm::SemVer::parse(line);
        if (!v)
            continue;
        require(v->str() == line, "an accepted version prints back as written", line);
        auto again = qm::SemVer::parse(v->str());
        require(again && qm::compare(*again, *v) == 0, "a printed version parses to itself", line);
        versions.push_back(std::move(*v));
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            auto ab = qm::compare(a, b);
            require(ab == flip(qm::compare(b, a)), "version order is antisymmetric",
                    a.str() + " vs " + b.str());
            require((ab == 0) == (a.str() == b.str()),
                    "versions compare equal exactly when they are written alike",
                    a.str() + " vs " + b.str());
            for (const auto& c : versions) {
                if (ab <= 0 && qm::compare(b, c) <= 0) {
                    require(qm::compare(a, c) <= 0, "version order is transitive",
                            a.str() + " <= " + b.str() + " <= " + c.str());
                }
            }
        }
    }
    return 0;
}
