#pragma once
// Plain values exchanged between the window shell, its backends and the layers above.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace qm::shell {

enum class NavigationDecision { allow, cancel };

struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind = Kind::requested;
    std::string url;
    std::optional<std::string> path;  // saved file, when finished
    bool success = false;
};

// Called on the loop thread.
using NavigationHandler = std::function<NavigationDecision(const std::string& url)>;
using DownloadHandler = std::function<bool(const DownloadEvent&)>;  // true: allow

// Why a main-frame load never reached a server's answer, in the terms a user can act on. An
// answer with an error status is not among them: the server's own page shows.
enum class LoadFailureCause {
    offline,            // the system has no network
    unreachable,        // refused, reset or timed out
    host_not_found,     // the name did not resolve
    secure_connection,  // TLS handshake or certificate failure
};

struct LoadFailure {
    std::string url;
    LoadFailureCause cause = LoadFailureCause::unreachable;
};

// Called on the loop thread. Returns the document to show as the failed address's content, or
// none to leave the engine's own error page.
using LoadFailureHandler = std::function<std::optional<std::string>(const LoadFailure&)>;

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return ascii_lower(a) < ascii_lower(b);
    }
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct SchemeRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The URLs under which a web view of this system reaches a custom scheme <s>: its own scheme
// ("<s>://localhost/…") where the engine registers schemes, or http ("http://<s>.localhost/…")
// where the engine only lets a program intercept requests. The backend says which.
enum class SchemeUrlForm { own_scheme, http_localhost };

// "<s>://localhost" or "http://<s>.localhost"
[[nodiscard]] inline std::string scheme_origin(SchemeUrlForm form, std::string_view scheme) {
    if (form == SchemeUrlForm::http_localhost)
        return "http://" + std::string(scheme) + ".localhost";
    return std::string(scheme) + "://localhost";
}

// A window icon: straight RGBA rows, top row first.
struct WindowIcon {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

enum class Resizable { no, yes };
enum class Centered { no, yes };
enum class FileDrop { disabled, enabled };

struct WindowConfig {
    std::string label;
    std::string url;  // external URL the web view starts on
    std::string title;
    int width = 800, height = 600;      // inner size, logical pixels
    int min_width = 0, min_height = 0;  // 0: no minimum
    Resizable resizable = Resizable::yes;
    Centered centered = Centered::no;
    FileDrop file_drop = FileDrop::enabled;
    NavigationHandler on_navigation;
    DownloadHandler on_download;
    LoadFailureHandler on_load_failed;
};

}  // namespace qm::shell
