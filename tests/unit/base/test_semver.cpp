/*
 * Checks which version texts the parser takes and how the parsed versions are ordered. Accepted
 * texts must print back unchanged, and the order must separate versions that differ only in build
 * metadata.
 */
#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace {

TEST(SemVer, ParsesValidAndRefusesInvalidForms) {
    // The last text holds the largest 64-bit unsigned value in all three numbers, the upper edge
    // of what must parse.
    for (const char* ok : {"2.3.5", "0.0.0", "1.0.0-alpha.1", "1.0.0+build.7",
                           "1.0.0-rc.1+sha.5114f85", "10.20.30-0A.is.legal",
                           "18446744073709551615.18446744073709551615.18446744073709551615"}) {
        auto v = qm::SemVer::parse(ok);
        ASSERT_TRUE(v) << ok;
        EXPECT_EQ(v->str(), ok);
    }
    // A leading zero is refused in a numeric pre-release part such as 01, yet 0A above passes
    // because it is alphanumeric. 18446744073709551616 is one past the 64-bit maximum and would
    // wrap to 0 if overflow went unnoticed.
    for (const char* bad :
         {"", "2.03.5", "2.3", "2.3.5.1", "v2.3.5", "2.3.5-", "2.3.5+", "2.3.5-01", "2.3.5-a..b",
          "2.3.x", " 2.3.5", "2.3.5-a_b", "99999999999999999999.0.0", "18446744073709551616.0.0",
          "0.0.184467440737095516150"}) {
        EXPECT_FALSE(qm::SemVer::parse(bad)) << bad;
    }
}

// Build parts that are numbers compare by value, so 2 comes before 10, and they sort before
// letters; 2 and 02 have equal value, yet 02 must still rank later.
TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
    // Each entry is strictly older than the next.
    const char* ascending[] = {"1.0.0-alpha",
                               "1.0.0-alpha.1",
                               "1.0.0-alpha.beta",
                               "1.0.0-beta",
                               "1.0.0-beta.2",
                               "1.0.0-beta.11",
                               "1.0.0-rc.1",
                               "1.0.0",
                               "2.3.5",
                               "2.3.5+2",
                               "2.3.5+02",
                               "2.3.5+10",
                               "2.3.5+a",
                               "2.3.6",
                               "2.10.0",
                               "10.0.0",
                               "18446744073709551614.0.0",
                               "18446744073709551615.0.0"};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = qm::SemVer::parse(ascending[i]);
        auto b = qm::SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*b, *a);
    }
    EXPECT_EQ(*qm::SemVer::parse("2.3.5+1"), *qm::SemVer::parse("2.3.5+1"));
}

}  // namespace
