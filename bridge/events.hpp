#pragma once
// Page events: the listen, unlisten, emit and emit_to commands, the shell-side table of page
// listeners (per web view), and the delivery of every event of the application to the page
// listeners it is for. The program's own listeners live in the shell (AppHandle::listen); both
// hear the same events.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/commands.hpp"
#include "shell/app.hpp"

namespace qm::bridge {

// The longest event name a page may listen to or emit. The application's own names are a few
// dozen characters; without a bound, each listener record could hold a request's whole size.
inline constexpr size_t kMaxEventNameLength = 256;
// "event names are at most 256 characters long"
[[nodiscard]] std::string event_name_too_long();

// ASCII letters and digits, '-', '/', ':' and '_', at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);
// "only alphanumeric, '-', '/', ':', '_' permitted for event names: <name>"
[[nodiscard]] std::string event_name_refusal(std::string_view name);

// `{kind: "Any" | "AnyLabel" | "App" | "Window" | "Webview" | "WebviewWindow", label?}`
[[nodiscard]] Result<shell::EventTarget> parse_event_target(const Json& value);
[[nodiscard]] Json event_target_json(const shell::EventTarget& target);

// Whether an event emitted to `target` is for a listener that lives in window `window_label`,
// web view `webview_label`, and listens on `filter`. An event for everyone reaches every
// listener; an event for a window or web view reaches the listeners living there; an event for
// the application reaches those that listen on it. A listener that listens on a window, web
// view or label hears, besides events for everyone, only events for that one.
[[nodiscard]] bool event_reaches(const shell::EventTarget& target, const std::string& window_label,
                                 const std::string& webview_label,
                                 const shell::EventTarget& filter);

// The shell-side listener records: thread-safe.
class EventListeners {
public:
    // A page that listens anew at every navigation would grow the table without end.
    static constexpr size_t kMaxPerWebview = 4096;

    struct Delivery {
        std::string window_label;
        std::string webview_label;
        uint64_t document = 0;  // the page the listeners belong to
        // The name of the document that listened (calling_document), which the delivery checks.
        std::optional<std::string> document_name;
        std::vector<uint32_t> ids;
    };

    // The new listener's event id, or an error when the web view holds too many. Listeners
    // belong to the document that made them (shell::Window::document()): a newer document's
    // first listener lets go of the ones before it, so the bound is per page.
    [[nodiscard]] Result<uint32_t> add(const std::string& window_label,
                                       const std::string& webview_label, const std::string& event,
                                       shell::EventTarget filter, uint64_t document = 0,
                                       std::optional<std::string> document_name = std::nullopt);
    // Lets go of a web view's listeners of documents before `document`.
    void forget_documents_before(const std::string& webview_label, uint64_t document);
    void remove(const std::string& webview_label, const std::string& event, uint32_t id);
    void forget_webview(const std::string& webview_label);
    // For the table count: each web view's listener records.
    void count(shell::TableSizes& out) const;
    // Per web view with listeners of `event` that an event for `target` reaches, their ids.
    [[nodiscard]] std::vector<Delivery> matching(const std::string& event,
                                                 const shell::EventTarget& target) const;

private:
    struct Record {
        std::string event;
        uint32_t id;
        shell::EventTarget filter;
        std::optional<std::string> document_name;
    };
    struct Webview {
        std::string window_label;
        uint64_t document = 0;
        std::vector<Record> records;
        // A newer document's records start afresh.
        void move_to(uint64_t newer) {
            records.clear();
            document = newer;
        }
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Webview> m_webviews;
    uint32_t m_next_id = 1;
};

// The script that records a listener in the page's registry (no prototype, entries
// non-enumerable), run before the listen call is answered.
[[nodiscard]] std::string listen_script(const std::string& event, uint32_t id,
                                        const shell::EventTarget& filter, uint32_t handler_id);
// The call of the page's delivery function for `ids`.
[[nodiscard]] std::string delivery_script(const std::string& event, const Json& payload,
                                          const std::vector<uint32_t>& ids);

// "plugin:event|listen", "unlisten", "emit", "emit_to".
void add_event_commands(CommandTable& table, std::shared_ptr<EventListeners> listeners);
// The application's event sink: evaluates the delivery call in each web view with listeners
// that the event reaches.
[[nodiscard]] shell::EventSink event_delivery(std::shared_ptr<EventListeners> listeners);

}  // namespace qm::bridge
