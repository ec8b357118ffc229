#pragma once
// What a request for a new window does; the same table for every backend.
//
//   target                          filter   result
//   http(s), hosted host            allow    a window of the program, at the target
//   http(s), another host           cancel   nothing here (the filter handed it to the browser)
//   "" or about:blank               -        a window of the program, blank: the page writes it
//   about:blank#blocked, blob:,     any      nothing: the request is only marked handled
//   data:, others
//
// A blank window belongs to the document that opened it (it takes that document's origin), so a
// backend opens one only for the hosted application's own documents, never for a frame of
// another host. The program's windows get none of the shell's scripts: permissions are granted
// to the main window by name.
#include <string_view>

#include "base/text.hpp"
#include "shell/navigation_hooks.hpp"
#include "shell/window_values.hpp"

namespace qm::shell {

enum class NewWindowAction { open_window, drop };

[[nodiscard]] inline bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && iequals(url.substr(0, prefix.size()), prefix);
    };
    return starts("http:") || starts("https:");
}

// window.open() and window.open('') open the initial empty document; window.open('about:blank')
// names it. The engine's about:blank#blocked stands for a target it refused, and is no window.
[[nodiscard]] inline bool is_blank_address(std::string_view url) {
    return url.empty() || iequals(url, "about:blank");
}

// `filter` is the navigation filter's answer for the same target.
[[nodiscard]] inline NewWindowAction new_window_action(std::string_view url,
                                                       NavigationDecision filter) {
    if (is_blank_address(url))
        return NewWindowAction::open_window;
    return is_web_address(url) && filter == NavigationDecision::allow ? NewWindowAction::open_window
                                                                      : NewWindowAction::drop;
}

// The configuration of a window a page opened: its opener's, under a label of its own, without
// a minimum size or centring, and with the opener's filter, which lets the blank page through.
[[nodiscard]] inline WindowConfig popup_config(const WindowConfig& opener) {
    WindowConfig config = opener;
    config.label = opener.label + "/popup";
    config.min_width = config.min_height = 0;
    config.centered = Centered::no;
    if (auto filter = opener.on_navigation) {
        config.on_navigation = [filter](const std::string& url) {
            return is_blank_address(url) ? NavigationDecision::allow : filter(url);
        };
    }
    return config;
}

}  // namespace qm::shell
