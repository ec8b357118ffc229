// How often the program starts an installer for one release: once a day at most, whatever
// became of the last try, so that no path repeats a download and an install at every start.
#include <gtest/gtest.h>

#include "src/background_update.hpp"

namespace {

using qm::app::UpdateAttempt;

TEST(UpdateAttempt, RoundTripsAndABrokenRecordIsNone) {
    UpdateAttempt attempt{"2.4.0", 1797600000};
    EXPECT_EQ(qm::app::parse_update_attempt(qm::app::format_update_attempt(attempt)), attempt);
    for (const char* text : {"", "version 2.4.0\n", "at 12\n", "version 2.4.0\nat 12x\n",
                             "version \nat 12\n", "garbage"}) {
        EXPECT_FALSE(qm::app::parse_update_attempt(text)) << text;
    }
}

TEST(UpdateAttempt, TheSameReleaseWaitsADay) {
    const int64_t at = 1797600000;
    const int64_t day = qm::app::kInstallRetrySeconds;
    struct Case {
        const char* version;
        int64_t now;
        bool lately;
    } cases[] = {
        {"2.4.0", at, true},
        {"2.4.0", at + day - 1, true},
        {"2.4.0", at + day, false},
        {"2.4.1", at + 1, false},
        // A clock set back a week counts from the new time rather than holding the update back
        // for that week.
        {"2.4.0", at - 7 * day, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::app::tried_lately(UpdateAttempt{"2.4.0", at}, c.version, c.now), c.lately)
            << c.version << " at +" << (c.now - at);
    }
    EXPECT_FALSE(qm::app::tried_lately(std::nullopt, "2.4.0", at));
}

}  // namespace
