#pragma once
// The page shown in place of the hosted application when its address cannot be reached, and
// the growing pause before the page asks the address again by itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/assets.hpp"
#include "shell/navigation_hooks.hpp"

namespace qm::app {

// The screen's document: dist/offline.html, compiled in.
extern const std::string_view kOfflinePage;

class OfflineScreen {
public:
    using Clock = std::chrono::steady_clock;

    // `assets` gives the logo; without it the screen shows no logo. `start_address`: where the
    // screen goes when the failed address is none to ask again.
    explicit OfflineScreen(std::shared_ptr<const config::EmbeddedAssets> assets,
                           std::string start_address = {});

    // Where the screen's attempts go: the failed address, unless it is longer than a window may
    // go to (filter::kLongestAddress; a page may send the window to such an address so that it
    // fails for good), and then the start address.
    [[nodiscard]] std::string retry_address(const std::string& failed_url) const;

    // The pause before the next automatic attempt at `url`. Consecutive failures of one address
    // double it, from 3 s to a minute. Another address, or a failure long after the last one,
    // starts again from 3 s: while an address stays out of reach it is asked at least once a
    // minute, so a longer gap means a load got through in between.
    [[nodiscard]] std::chrono::milliseconds next_pause(const std::string& url,
                                                       Clock::time_point now);

    // The screen for `failure`, with the pause already counted; none when the page cannot be
    // built (then the engine's own error page shows).
    [[nodiscard]] std::optional<std::string> page_for(const shell::LoadFailure& failure,
                                                      Clock::time_point now);

private:
    std::shared_ptr<const config::EmbeddedAssets> m_assets;
    std::string m_start_address;
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_last_failure;
    std::string m_last_url;
    int m_consecutive = 0;
};

// The screen's document with the failure filled in: `page` is the embedded template, `logo` the
// logo's PNG bytes (inlined, since the failed address's origin cannot read the local one),
// `retry` where its attempts go (the failed address when empty).
[[nodiscard]] std::optional<std::string> render_offline_page(std::string page,
                                                             const std::string& logo,
                                                             const shell::LoadFailure& failure,
                                                             std::chrono::milliseconds pause,
                                                             const std::string& retry = {});

[[nodiscard]] const char* cause_name(shell::LoadFailureCause cause);

}  // namespace qm::app
