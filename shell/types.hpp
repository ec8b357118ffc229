#pragma once
// Plain values exchanged between the window shell, its backends and the layers above.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace qm::shell {

enum class NavigationDecision { allow, cancel };

// The number of records in each table the shell, its backend and its extensions keep for the
// application, a window or a page, by the table's name ("main: parked payloads"). A debug
// counter for the soak benchmark and for tests that look for records outliving their page.
using TableSizes = std::map<std::string, size_t>;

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

// Transparent, so that a lookup by a literal name builds no string; every request's headers
// go through it.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return iless(a, b); }
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// A request's body, read only when its handler asks for it and never past the handler's limit:
// a request refused by its head costs no read at all. The backend reads it off the loop's stack
// (the engine may still be sending it); `done` runs on the loop thread, at once or later. Read
// at most once.
class RequestBody {
public:
    using Done = std::function<void(Result<std::string>)>;
    // Reads the body; calls `done` with it, or with body_too_large(limit) once more than
    // `limit` bytes came, or with the reason it could not be read.
    using Reader = std::function<void(size_t limit, Done done)>;

    RequestBody() = default;
    // A body already in memory (in-process backends and tests).
    RequestBody(std::string bytes) : m_bytes(std::move(bytes)) {}
    RequestBody(const char* bytes) : m_bytes(bytes) {}
    [[nodiscard]] static RequestBody from_reader(Reader reader) {
        RequestBody body;
        body.m_reader = std::move(reader);
        return body;
    }

    void read(size_t limit, Done done);

private:
    std::optional<std::string> m_bytes;
    Reader m_reader;
    bool m_taken = false;
};

// "the request is larger than <limit> bytes"
[[nodiscard]] std::string body_too_large(size_t limit);

struct SchemeRequest {
    std::string method;
    std::string url;
    Headers headers;
    RequestBody body;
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
    std::optional<WebProcessExtensions> web_process_extensions;
    // The origins ("https://www.quillmate.app", "shell://localhost") whose top-level documents
    // get the web view's scripts and message channel; a document of any other origin gets
    // neither. Empty: every document.
    std::vector<std::string> document_origins;
};

// Who an event is for. Page listeners and the program's own listeners share one event system:
// `any` reaches every listener, `app` the listeners of the application itself, the labelled
// kinds the listeners that live in (or listen on) that window or web view.
struct EventTarget {
    enum class Kind { any, any_label, app, window, webview, webview_window };
    Kind kind = Kind::any;
    std::string label;  // for the labelled kinds

    static EventTarget any() { return {Kind::any, {}}; }
    static EventTarget app() { return {Kind::app, {}}; }
    static EventTarget any_label(std::string l) { return {Kind::any_label, std::move(l)}; }
    static EventTarget window(std::string l) { return {Kind::window, std::move(l)}; }
    static EventTarget webview(std::string l) { return {Kind::webview, std::move(l)}; }
    static EventTarget webview_window(std::string l) {
        return {Kind::webview_window, std::move(l)};
    }
    [[nodiscard]] bool labelled() const { return kind != Kind::any && kind != Kind::app; }
    bool operator==(const EventTarget&) const = default;
};

enum class Theme { light, dark };

// What a native window reports about itself. The shell turns each into a page event named
// "shell://" and the kind's name (see AppCore::window_event for the payloads).
struct WindowEvent {
    enum class Kind {
        resized,
        moved,
        focused,
        blurred,
        scale_changed,
        theme_changed,
        close_requested
    };
    Kind kind = Kind::resized;
    int width = 0, height = 0;   // resized, scale_changed: inner size in physical pixels
    int x = 0, y = 0;            // moved: outer position in physical pixels
    double scale_factor = 1.0;   // scale_changed
    Theme theme = Theme::light;  // theme_changed

    static WindowEvent resized(int w, int h) { return {Kind::resized, w, h, 0, 0, 1.0, {}}; }
    static WindowEvent moved(int px, int py) { return {Kind::moved, 0, 0, px, py, 1.0, {}}; }
    static WindowEvent focused() { return {Kind::focused, 0, 0, 0, 0, 1.0, {}}; }
    static WindowEvent blurred() { return {Kind::blurred, 0, 0, 0, 0, 1.0, {}}; }
    static WindowEvent scale_changed(double scale, int w, int h) {
        return {Kind::scale_changed, w, h, 0, 0, scale, {}};
    }
    static WindowEvent theme_changed(Theme t) { return {Kind::theme_changed, 0, 0, 0, 0, 1.0, t}; }
    static WindowEvent close_requested() { return {Kind::close_requested, 0, 0, 0, 0, 1.0, {}}; }
};

// A display, for the window getters. Physical pixels.
struct MonitorInfo {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    double scale_factor = 1.0;
    bool primary = false;
};

// What the window getters read, in one go. Positions and sizes in physical pixels.
struct WindowInfo {
    int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
    int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    bool focused = false, maximized = false, minimized = false, fullscreen = false;
    bool visible = true, decorated = true, resizable = true, always_on_top = false;
    bool enabled = true, maximizable = true, minimizable = true, closable = true;
    Theme theme = Theme::light;
    std::string title;
};

}  // namespace qm::shell
