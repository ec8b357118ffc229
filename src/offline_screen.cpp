/*
 * Turns a failed load into an HTML page that states the cause and carries the address and delay
 * for the next attempt. `page_for` gathers the logo, the pause and the retry address, and
 * `render_offline_page` writes them into the compiled-in template. The pause depends on the
 * failures counted so far, which `next_pause` keeps under a mutex; the assets and the start
 * address are set once in the constructor.
 */
#include "src/offline_screen.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "filter/navigation.hpp"

namespace qm::app {
namespace {

constexpr std::chrono::milliseconds kFirstPause{3000};
constexpr std::chrono::milliseconds kLongestPause{60000};
// Longer than the longest pause plus a failing attempt: a gap this long means a load got
// through in between.
constexpr std::chrono::milliseconds kFreshStart{90000};

// False tells the caller that the template lacks the expected marker, so a changed template is not
// shown half filled.
bool replace_once(std::string& text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    text.replace(at, from.size(), to);
    return true;
}

}  // namespace

const char* cause_name(shell::LoadFailureCause cause) {
    switch (cause) {
        case shell::LoadFailureCause::offline:
            return "offline";
        case shell::LoadFailureCause::unreachable:
            return "unreachable";
        case shell::LoadFailureCause::host_not_found:
            return "host-not-found";
        case shell::LoadFailureCause::secure_connection:
            return "secure-connection";
    }
    // Reached only by a value outside the cases above; the switch has no default, so compilers can
    // warn when a new cause is not handled.
    return "unreachable";
}

std::optional<std::string> render_offline_page(std::string page, const std::string& logo,
                                               const shell::LoadFailure& failure,
                                               std::chrono::milliseconds pause,
                                               const std::string& retry) {
    Json data = Json::object();
    data["url"] = failure.url;
    data["retryUrl"] = retry.empty() ? failure.url : retry;
    data["cause"] = cause_name(failure.cause);
    data["retryInMs"] = pause.count();
    // The address comes from outside: inside a script element, no '<' may close it early.
    std::string text;
    for (char c : json_text(data)) {
        if (c == '<')
            text += "\\u003c";
        else
            text += c;
    }
    constexpr std::string_view open = R"(<script type="application/json" id="failure">)";
    size_t start = page.find(open);
    if (start == std::string::npos)
        return std::nullopt;
    start += open.size();
    // Searched from behind the opening tag, so the replacement covers the element's content alone
    // and the template's own closing tag stays.
    size_t end = page.find("</script>", start);
    if (end == std::string::npos)
        return std::nullopt;
    page.replace(start, end - start, text);
    // Without the logo the image names nothing that could be fetched from the failed origin.
    std::string source = logo.empty() ? "" : "data:image/png;base64," + base64_encode(logo);
    if (!replace_once(page, R"(src="logo.png")", "src=\"" + source + "\""))
        return std::nullopt;
    return page;
}

OfflineScreen::OfflineScreen(std::shared_ptr<const config::EmbeddedAssets> assets,
                             std::string start_address)
    : m_assets(std::move(assets)), m_start_address(std::move(start_address)) {}

std::string OfflineScreen::retry_address(const std::string& failed_url) const {
    if (failed_url.size() <= filter::kLongestAddress || m_start_address.empty())
        return failed_url;
    return m_start_address;
}

std::chrono::milliseconds OfflineScreen::next_pause(const std::string& url, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (!m_last_failure || now - *m_last_failure > kFreshStart || url != m_last_url)
        m_consecutive = 0;
    m_last_failure = now;
    m_last_url = url;
    auto pause = kFirstPause;
    // Failures in a row give 3, 6, 12, 24 and 48 s. The next doubling reaches 96 s, which stops
    // the loop and is cut to 60 s on return.
    for (int i = 0; i < m_consecutive && pause < kLongestPause; ++i)
        pause *= 2;
    ++m_consecutive;
    return std::min(pause, kLongestPause);
}

std::optional<std::string> OfflineScreen::page_for(const shell::LoadFailure& failure,
                                                   Clock::time_point now) {
    auto logo = m_assets ? m_assets->get("/logo.png") : std::nullopt;
    // The arguments are evaluated before the call, so a failure counts towards the pause even when
    // the page then cannot be built.
    return render_offline_page(std::string(kOfflinePage), logo.value_or(""), failure,
                               next_pause(failure.url, now), retry_address(failure.url));
}

}  // namespace qm::app
