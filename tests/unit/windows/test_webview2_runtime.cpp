// Which installed WebView2 runtimes the backend accepts: versions compare number by number, a
// channel's name after the version is no part of it, and anything unreadable is refused.
#include <gtest/gtest.h>

#include <string>

#include "shell/webview2/environment.hpp"

namespace {

using qm::shell::wv2::kMinimumRuntime;
using qm::shell::wv2::runtime_at_least;

TEST(WebView2Runtime, VersionsCompareNumberByNumber) {
    struct Case {
        const char* version;
        bool accepted;
    };
    const Case cases[] = {
        {"122.0.2365.46", true},   {"122.0.2365.100", true},  // not "100" < "46" as text
        {"139.0.3405.86", true},   {"123.0.2420.10 beta", true},
        {"122.0.2365.45", false},  {"121.0.2277.128", false},
        {"99.0.9999.9999", false},  // not "99" > "122" as text
        {"122.0.2365", false},     {"", false},
        {"stand-in", false},       {"0.0.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime_at_least(c.version, kMinimumRuntime), c.accepted) << c.version;
}

}  // namespace
