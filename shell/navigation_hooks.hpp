#pragma once
// What a window asks the program about its loads: may a navigation go on, may a download be kept,
// what to show for a load that failed; and how a web process extension reports a refused request.
#include <functional>
#include <optional>
#include <string>

namespace qm::shell {

enum class NavigationDecision { allow, cancel };

struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind = Kind::requested;
    std::string url;
    std::optional<std::string> path;  // saved file, when finished
    bool success = false;
    // What the engine says of where it came from, when finished: the address that answered (the
    // request's after redirects; empty when unknown), the media type of the answer, and whether
    // it was the answer to a frame's navigation rather than to one of the top-level document.
    std::string response_url;
    std::string mime_type;
    bool from_frame = false;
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

// Engine extensions loaded into a window's web processes (WebKitGTK; other backends judge
// navigations before their requests and need none): the folder they are loaded from, which holds
// nothing else, and the text each is started with.
struct WebProcessExtensions {
    std::string directory;
    std::string start_data;
};
// An extension that stops a main-frame request before it leaves tells the window by a message of
// this name, its one parameter the address (a string); the window judges that address as a
// navigation of its own main frame.
inline constexpr const char* kRefusedMainFrameRequest = "quillmate.refused-main-frame-request";
// The address such a request is turned to: a scheme nothing handles, so that the load fails
// without a request and the page shown stays.
inline constexpr const char* kRefusedRequestAddress = "quillmate-refused:";

}  // namespace qm::shell
