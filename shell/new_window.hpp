#pragma once
// What a request for a new window does in a shell of one window per web view; the same table
// for every backend.
//
//   target                          filter   result
//   http(s), hosted host            allow    the window goes there
//   http(s), another host           cancel   nothing here (the filter handed it to the browser)
//   about:, blob:, data:, others    any      nothing: the request is only marked handled
//
// window.open(''), a timer's popup and a print preview arrive as about:blank (or
// about:blank#blocked); following them would replace the hosted application with an empty page.
#include <string_view>

#include "base/text.hpp"
#include "shell/types.hpp"

namespace qm::shell {

enum class NewWindowAction { navigate_here, drop };

[[nodiscard]] inline bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && iequals(url.substr(0, prefix.size()), prefix);
    };
    return starts("http:") || starts("https:");
}

// `filter` is the navigation filter's answer for the same target.
[[nodiscard]] inline NewWindowAction new_window_action(std::string_view url,
                                                       NavigationDecision filter) {
    return is_web_address(url) && filter == NavigationDecision::allow
               ? NewWindowAction::navigate_here
               : NewWindowAction::drop;
}

}  // namespace qm::shell
