/*
 * Reads version text into three numbers and two identifier strings, writes it back, and puts two
 * versions in a total order. Parsing peels the text from the right, checks each part with the
 * helpers and stops at the first error. Since an identifier part may not be empty, an empty `pre`
 * or `build` in a parsed version means that the part is absent, which both writing and comparing
 * depend on.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace qm {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

Result<uint64_t> numeric(std::string_view s, const char* what) {
    if (!all_digits(s))
        return fail(std::string("invalid ") + what + " version number: " + std::string(s));
    if (s.size() > 1 && s[0] == '0')
        return fail(std::string("invalid leading zero in ") + what + " version number");
    // Accumulated with an overflow check, so every value up to 18446744073709551615 (twenty
    // digits) is read and nothing past it wraps.
    uint64_t value = 0;
    for (char c : s) {
        auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying. With 1844674407370955161 read so far, a digit 5 passes and
        // gives the maximum, while a digit 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return fail(std::string("value of ") + what + " version number exceeds u64::MAX");
        value = value * 10 + digit;
    }
    return value;
}

// The pieces are views into the text of `s`, which must outlive them. Empty text gives one empty
// piece, so "1.0.0-" fails the identifier check.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

Result<void> check_identifiers(std::string_view s, bool pre) {
    for (auto id : split_dots(s)) {
        if (id.empty())
            return fail(pre ? "empty identifier segment in pre-release identifier"
                            : "empty identifier segment in build metadata");
        for (char c : id) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
                return fail(std::string("unexpected character '") + c + "' in " +
                            (pre ? "pre-release identifier" : "build metadata"));
            }
        }
        // Pre-release "01" is refused, but "0", "0a" and build metadata "01" are accepted.
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
            return fail("invalid leading zero in pre-release identifier");
        }
    }
    return {};
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    auto xs = split_dots(a);
    auto ys = split_dots(b);
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        if (xn && yn) {
            // Compare numerically without overflow: longer (no leading zeros) is larger.
            auto x = xs[i].substr(std::min(xs[i].find_first_not_of('0'), xs[i].size()));
            // An all-zero identifier has no other digit to find; the min turns npos into the size,
            // so "0" becomes empty and sorts below larger numbers.
            auto y = ys[i].substr(std::min(ys[i].find_first_not_of('0'), ys[i].size()));
            if (x.size() != y.size())
                return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0)
                return c <=> 0;
            // Equal values can still differ in build metadata ("01" and "1"); fewer leading
            // zeros sort first so that versions differing in any character never compare equal.
            if (xs[i].size() != ys[i].size())
                return xs[i].size() <=> ys[i].size();
        } else if (xn != yn) {
            // Numeric identifiers sort below those with a letter or dash: "1" before "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = xs[i].compare(ys[i]); c != 0) {
            return c <=> 0;
        }
    }
    // With all shared identifiers equal, the shorter list sorts first: "alpha" before "alpha.1".
    return xs.size() <=> ys.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty())
        return fail("empty string, expected a semver version");
    SemVer v;
    std::string_view core = text;
    // The '+' is cut first because build metadata may hold a dash: in "1.0.0+a-b" nothing is
    // pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto r = check_identifiers(v.build, false); !r)
            return std::unexpected(r.error());
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (auto r = check_identifiers(v.pre, true); !r)
            return std::unexpected(r.error());
    }
    auto parts = split_dots(core);
    if (parts.size() != 3)
        return fail("unexpected end of input while parsing version: expected major.minor.patch");
    auto major = QM_TRY(numeric(parts[0], "major"));
    auto minor = QM_TRY(numeric(parts[1], "minor"));
    auto patch = QM_TRY(numeric(parts[2], "patch"));
    v.major = major, v.minor = minor, v.patch = patch;
    return v;
}

// Gives a parsed version back exactly as it was written, since leading zeros in the numbers were
// refused.
std::string SemVer::str() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release outranks its own pre-releases: 1.0.0 is above 1.0.0-rc.1. The build metadata below
    // goes the other way.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0)
        return c;
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

}  // namespace qm
