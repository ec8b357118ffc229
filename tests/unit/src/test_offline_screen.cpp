// The screen shown when the hosted application cannot be reached: its pauses and its document.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config/assets.hpp"
#include "filter/navigation.hpp"
#include "src/main_window.hpp"
#include "src/offline_screen.hpp"

namespace {

using namespace std::chrono_literals;
using qm::app::OfflineScreen;
using qm::shell::LoadFailure;
using qm::shell::LoadFailureCause;

// Makes a new set on each call, so no test shares assets with another. The tests that render a
// page need them; the one that only asks for pauses passes nullptr.
std::shared_ptr<const qm::config::EmbeddedAssets> assets() {
    return std::make_shared<const qm::config::EmbeddedAssets>(qm::config::make_embedded_assets());
}

// The failure record as the page will read it.
qm::Json embedded_failure(const std::string& page) {
    // Searched for character by character, so a change to this element's attributes or their order
    // in the page has to be repeated here.
    const std::string open = R"(<script type="application/json" id="failure">)";
    size_t start = page.find(open);
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    // Takes the first closing tag after the opening one, just as an HTML parser does. One left
    // unescaped inside the data would cut the JSON short and make the parse fail.
    size_t end = page.find("</script>", start);
    auto parsed = qm::parse_json(page.substr(start, end - start));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : qm::Json();
}

TEST(OfflineScreen, PausesDoubleUpToAMinuteAndStartOverForAnotherAddressOrAfterAQuietSpell) {
    OfflineScreen screen(nullptr);
    // The test passes the time in, so minutes of waiting are checked without any sleep.
    auto t = OfflineScreen::Clock::time_point{};
    const std::string a = "http://127.0.0.1:8080/login";
    std::vector<std::chrono::milliseconds> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(screen.next_pause(a, t));
        // The next failure comes 100 ms after the pause has run out, soon enough to count as the
        // same series and double the pause.
        t += seen.back() + 100ms;
    }
    // Five doublings from 3 s would give 96 s, so the sixth pause is cut to 60 s and stays there.
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 48s, 60s, 60s, 60s}));
    // Same moment but another path, so the series begins again at 3 s although the last pause was
    // 60 s.
    EXPECT_EQ(screen.next_pause("http://127.0.0.1:8080/records", t), 3s);
    EXPECT_EQ(screen.next_pause("http://127.0.0.1:8080/records", t + 1s), 6s);
    // No failure for longer than the longest pause allows: a load got through meanwhile.
    EXPECT_EQ(screen.next_pause("http://127.0.0.1:8080/records", t + 1s + 91s), 3s);
}

TEST(OfflineScreen, TheDocumentCarriesTheFailureTheLogoAndNoWayOutOfItsScriptElement) {
    OfflineScreen screen(assets());
    // The address holds a closing script tag of its own, which would end the data element early if
    // it were written into the page as it is.
    const std::string url = "http://127.0.0.1:8080/a?q=</script><script>alert(1)</script>";
    auto page = screen.page_for(LoadFailure{url, LoadFailureCause::host_not_found},
                                OfflineScreen::Clock::time_point{});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->find("alert(1)</script>"), std::string::npos);
    auto failure = embedded_failure(*page);
    // The escaping must be undone by the JSON parser: the page reads back the very address that
    // failed.
    EXPECT_EQ(failure["url"], url);
    EXPECT_EQ(failure["cause"], "host-not-found");
    // The first failure of a new screen, so the pause is the shortest one, 3 s, given in
    // milliseconds.
    EXPECT_EQ(failure["retryInMs"], 3000);
    EXPECT_NE(page->find(R"(src="data:image/png;base64,iVBORw0KGgo)"), std::string::npos);
    // The page's reference to a logo file must be replaced and not merely joined by the embedded
    // image.
    EXPECT_EQ(page->find(R"(src="logo.png")"), std::string::npos);
}

// A page can send the window to an address that can never load; the screen does not ask it
// again for ever, but goes back to the start.
TEST(OfflineScreen, AnAddressTooLongToLoadIsNotAskedAgainTheStartIs) {
    const std::string start = "http://127.0.0.1:8080/login?desktop=1&chrome=1&v=2.3.5";
    OfflineScreen screen(assets(), start);
    const std::string normal = "http://127.0.0.1:8080/records?id=4";
    std::string too_long = "http://127.0.0.1:8080/login?";
    // The address already has 28 characters, so this takes it 28 past the limit.
    too_long.append(qm::filter::kLongestAddress, 'a');
    for (const auto& [url, retry] : {std::pair{normal, normal}, std::pair{too_long, start}}) {
        auto page = screen.page_for(LoadFailure{url, LoadFailureCause::unreachable},
                                    OfflineScreen::Clock::time_point{});
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(embedded_failure(*page)["retryUrl"], retry);
    }
}

TEST(OfflineScreen, EveryCauseHasItsTextInTheScreen) {
    const std::string_view page = qm::app::kOfflinePage;
    // The causes are listed by hand, so a new one is covered only once it is added here.
    for (auto cause : {LoadFailureCause::offline, LoadFailureCause::unreachable,
                       LoadFailureCause::host_not_found, LoadFailureCause::secure_connection}) {
        // Builds the name as a quoted key with its colon, such as 'host-not-found':, so that a
        // mere mention of the name elsewhere in the page does not count.
        std::string key = "'";
        key.append(qm::app::cause_name(cause));
        key.append("':");
        EXPECT_NE(page.find(key), std::string::npos) << key;
    }
}

TEST(OfflineScreen, OnlyTheHostedApplicationsAddressesGetTheScreen) {
    auto handler = qm::app::offline_screen_handler(std::make_shared<OfflineScreen>(assets()),
                                                   "http://127.0.0.1:8080");
    struct Case {
        std::string url;
        // An empty result from the handler means no screen. The 8081 row differs from the first in
        // its port alone, which is enough.
        bool screen;
    };
    for (const Case& c : std::vector<Case>{
             {"http://127.0.0.1:8080/login?desktop=1", true},
             {"http://127.0.0.1:8081/login", false},
             // The host in another scheme is no address of the application.
             {"https://127.0.0.1:8080/login", false},
             {"ws://127.0.0.1:8080/login", false},
             {"shell://localhost/index.html", false},
             {"not a url", false},
         })
        EXPECT_EQ(handler(LoadFailure{c.url, LoadFailureCause::unreachable}).has_value(), c.screen)
            << c.url;
}

}  // namespace
