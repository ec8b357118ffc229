#pragma once
// The navigation filter's verdict table: which addresses the window's main frame may show. The
// window asks it for every navigation it is told of; on Linux the engine's web process asks it
// again for each main-frame request before that request leaves, so the two never disagree.
#include <optional>
#include <string>

#include "shell/navigation_hooks.hpp"

namespace qm::filter {

// What the navigation filter does with a target URL.
struct NavigationVerdict {
    shell::NavigationDecision decision;
    bool open_externally;  // hand the URL to the system's default handler
};

// The longest address a window may go to: Chromium's limit, past which WebView2 fails a
// navigation in the engine; WebKit sends a longer one on, to a server that fails it or answers
// with an error page of its own. Either way a page (a frame of another site, too) could send the
// window to where it gets nowhere: a longer address is no navigation at all.
inline constexpr size_t kLongestAddress = 2 * 1024 * 1024;

// The origin of a document at `url` ("scheme://host[:port]"): a blob: address's is the one named
// after its scheme, an address without a host has none ("null", as for text that is no URL).
[[nodiscard]] std::string document_origin(const std::string& url);

// `hosted_origin`: "scheme://host[:port]", as Url::origin() gives it.
[[nodiscard]] NavigationVerdict judge_navigation(const std::string& url,
                                                 const std::string& hosted_origin);

// The origins a main frame may show: the hosted application's, and in development builds that
// start on the loader page the local asset origin as well.
struct MainFrameOrigins {
    std::string hosted;
    std::optional<std::string> admitted_local;
};
[[nodiscard]] NavigationVerdict judge_main_frame(const std::string& url,
                                                 const MainFrameOrigins& origins);

// The origins as the web process is started with them, and read back there. Reading fails on
// anything but what writing gives.
[[nodiscard]] std::string write_main_frame_origins(const MainFrameOrigins& origins);
[[nodiscard]] std::optional<MainFrameOrigins> read_main_frame_origins(const std::string& text);

// The file the engine loads into each web process (Linux), in a folder of its own beside the
// program: the engine loads every module of that folder.
inline constexpr const char* kWebProcessFolder = "web-process";
inline constexpr const char* kWebProcessModule = "libquillmate-web-process.so";

}  // namespace qm::filter
