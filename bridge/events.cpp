/*
 * Runs the page event system: pages register listeners through commands, and emitted events come
 * back to them as scripts. A listen call validates its arguments, stores a record per web view and
 * document, then tells the page's own registry about it. An emit goes to the application, and the
 * sink made by event_delivery() asks the records which listeners match and evaluates one script
 * per web view and document name. The commands and the sink must share one EventListeners object,
 * whose mutex guards the records. Records belong to a document number, so those of a replaced page
 * are dropped and not called.
 */
#include "bridge/events.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "bridge/protocol.hpp"
#include "bridge/replies.hpp"

namespace qm::bridge {
namespace {

using Kind = shell::EventTarget::Kind;

// Read in both directions, by parse_event_target() and event_target_json(), so the two stay in
// step. Names are compared exactly, case included.
constexpr std::pair<Kind, const char*> kKindNames[] = {
    {Kind::any, "Any"},         {Kind::any_label, "AnyLabel"},
    {Kind::app, "App"},         {Kind::window, "Window"},
    {Kind::webview, "Webview"}, {Kind::webview_window, "WebviewWindow"},
};

// Whether a listener on `filter` hears an event for `target`.
bool filter_hears(const shell::EventTarget& filter, const shell::EventTarget& target) {
    // Any on either side matches everything, so this test must precede the app and label tests.
    if (filter.kind == Kind::any || target.kind == Kind::any)
        return true;
    // App carries no label to compare: it pairs only with app, and a labelled filter does not hear
    // an app event.
    if (filter.kind == Kind::app || target.kind == Kind::app)
        return filter.kind == target.kind;
    if (filter.label != target.label)
        return false;
    // A label without a kind stands for whatever carries that label.
    return filter.kind == Kind::any_label || target.kind == Kind::any_label ||
           filter.kind == target.kind;
}

// Ids 3 and 8 become "[3,8]"; an empty list becomes "[]".
std::string js_number_list(const std::vector<uint32_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// A JSON value as a script expression; large structures go through JSON.parse, which engines
// read much faster than the same text as a literal.
std::string js_value(const Json& value) {
    std::string text = json_text(value);
    if ((value.is_object() || value.is_array()) && text.size() > kJsonParseThreshold)
        return "JSON.parse(" + js_string_literal(text, Quote::single) + ")";
    return text;
}

Result<std::string> event_arg(const Invoke& invoke) {
    auto name = invoke.string_arg("event", TypeText::expected_only);
    if (!name)
        return std::unexpected(name.error());
    // Length is tested before the characters, so an overlong name gets the fixed length message
    // and is not scanned or quoted back.
    if (name->size() > kMaxEventNameLength)
        return fail(event_name_too_long());
    if (!is_valid_event_name(*name))
        return fail(event_name_refusal(*name));
    return name;
}

Result<shell::EventTarget> target_arg(const Invoke& invoke) {
    auto value = QM_TRY(invoke.arg("target"));
    auto target = parse_event_target(value);
    if (!target) {
        return fail(invoke.invalid_arg_text("target", target.error().message));
    }
    return target;
}

Json payload_arg(const Invoke& invoke) {
    auto payload = invoke.optional_arg("payload");
    // Both levels of the result must hold a value; otherwise the event carries JSON null and the
    // emit still goes ahead.
    return payload && *payload ? std::move(**payload) : Json(nullptr);
}

// 1. The name and the target are checked; 2. the listener gets its id and its record;
// 3. the page's registry learns it; 4. the page is answered with the id, after the registry
// script, which the loop runs first.
void listen(Invoke& invoke, EventListeners& listeners) {
    auto event = event_arg(invoke);
    if (!event)
        return invoke.resolver.reject(event.error().message);
    auto filter = target_arg(invoke);
    if (!filter)
        return invoke.resolver.reject(filter.error().message);
    auto handler = invoke.arg_as<uint32_t>("handler");
    if (!handler)
        return invoke.resolver.reject(handler.error().message);
    const shell::Window& window = *invoke.window;
    // Read once and used for both the record and the later check on the loop, so the two speak of
    // the same page even if it navigates in between.
    uint64_t document = window.document();
    auto caller = calling_document(invoke.headers);
    auto id =
        listeners.add(window.label(), window.webview_label(), *event, *filter, document, caller);
    if (!id)
        return invoke.resolver.reject(id.error().message);
    // Script and answer share one loop task, which fixes their order. If the page has changed by
    // then, its successor is not given the script, but the resolver is still answered.
    invoke.window->run_on_loop(
        [script = for_document(caller, listen_script(*event, *id, *filter, *handler)),
         window = invoke.window, document, resolver = invoke.resolver,
         id = *id](shell::NativeWindow& native) {
            if (window->document() == document)
                native.eval(script);
            resolver.resolve(id);
        });
}

void unlisten(Invoke& invoke, EventListeners& listeners) {
    auto event = event_arg(invoke);
    if (!event)
        return invoke.resolver.reject(event.error().message);
    auto id = invoke.arg_as<uint32_t>("eventId");
    if (!id)
        return invoke.resolver.reject(id.error().message);
    // The label comes from the calling window, so a page can remove listeners of its own web view
    // only. An unknown id removes nothing and the call still succeeds.
    listeners.remove(invoke.window->webview_label(), *event, *id);
    invoke.resolver.resolve();
}

void emit(Invoke& invoke) {
    auto event = event_arg(invoke);
    if (!event)
        return invoke.resolver.reject(event.error().message);
    invoke.app.emit(*event, payload_arg(invoke));
    invoke.resolver.resolve();
}

void emit_to(Invoke& invoke) {
    // The target is checked before the name, so a call with both wrong is rejected for its target.
    auto target = target_arg(invoke);
    if (!target)
        return invoke.resolver.reject(target.error().message);
    auto event = event_arg(invoke);
    if (!event)
        return invoke.resolver.reject(event.error().message);
    invoke.app.emit_to(*target, *event, payload_arg(invoke));
    invoke.resolver.resolve();
}

}  // namespace

std::string event_name_too_long() {
    return "event names are at most " + std::to_string(kMaxEventNameLength) + " characters long";
}

// The ASCII ranges are spelled out so that the result does not depend on the locale. Quotes and
// backslashes are excluded, which delivery_script() also relies on when it puts the name between
// single quotes.
bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::string event_name_refusal(std::string_view name) {
    // The cut counts bytes and may split a multi-byte character, hence the lossy conversion. It
    // also bounds the message for callers that did not check the length first.
    return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " +
           utf8_lossy(name.substr(0, 200));
}

Result<shell::EventTarget> parse_event_target(const Json& value) {
    if (!value.is_object())
        return fail("expected an event target object");
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string())
        return fail("an event target needs a `kind`");
    for (auto [k, name] : kKindNames) {
        if (*kind != name)
            continue;
        shell::EventTarget target{k, {}};
        // A kind without a label returns here, so a `label` sent along with it is ignored.
        if (!target.labelled())
            return target;
        auto label = value.find("label");
        if (label == value.end() || !label->is_string())
            return fail("event target `" + std::string(name) + "` needs a `label`");
        target.label = label->get<std::string>();
        return target;
    }
    return fail("unknown event target kind");
}

Json event_target_json(const shell::EventTarget& target) {
    for (auto [k, name] : kKindNames) {
        if (k != target.kind)
            continue;
        Json out = {{"kind", name}};
        if (target.labelled())
            out["label"] = target.label;
        return out;
    }
    return {{"kind", "Any"}};
}

// Two conditions must hold: the event is addressed to this window or web view, and the listener's
// filter accepts the target. A listener on Any in window "other" therefore misses an event for
// window "main", because the first condition fails. In window "main", a filter on web view "main"
// misses that event too: the labels agree but the kinds differ.
bool event_reaches(const shell::EventTarget& target, const std::string& window_label,
                   const std::string& webview_label, const shell::EventTarget& filter) {
    bool here = false;
    switch (target.kind) {
        case Kind::any:
            here = true;
            break;
        case Kind::app:
            here = filter.kind == Kind::any || filter.kind == Kind::app;
            break;
        case Kind::any_label:
            here = window_label == target.label || webview_label == target.label;
            break;
        case Kind::window:
            here = window_label == target.label;
            break;
        case Kind::webview:
            here = webview_label == target.label;
            break;
        case Kind::webview_window:
            here = window_label == target.label && webview_label == target.label;
            break;
    }
    return here && filter_hears(filter, target);
}

Result<uint32_t> EventListeners::add(const std::string& window_label,
                                     const std::string& webview_label, const std::string& event,
                                     shell::EventTarget filter, uint64_t document,
                                     std::optional<std::string> document_name) {
    std::lock_guard lock(m_mutex);
    Webview& webview = m_webviews[webview_label];
    // Document numbers are taken to grow with each page. With 5 stored, a call from document 6
    // first moves the entry on to 6, and a call from 4 is refused, so a late call cannot add to
    // its successor's records.
    if (document > webview.document) {
        webview.move_to(document);
    } else if (document < webview.document) {
        // A call of a page that has gone, which arrived after its successor's first listener.
        return fail("the page that asked has gone");
    }
    // Tested after the move to a new document and before an id is taken, so a refused call uses up
    // no id. The limit counts current records, so unlistening makes room again.
    if (webview.records.size() >= kMaxPerWebview)
        return fail("too many event listeners in web view " + webview_label);
    webview.window_label = window_label;
    // One counter serves all web views, and the lock held here keeps concurrent calls from
    // receiving the same id.
    uint32_t id = m_next_id++;
    webview.records.push_back(Record{event, id, std::move(filter), std::move(document_name)});
    return id;
}

void EventListeners::remove(const std::string& webview_label, const std::string& event,
                            uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_webviews.find(webview_label);
    if (it == m_webviews.end())
        return;
    // Id and event must both match: the right id under another event's name removes nothing.
    std::erase_if(it->second.records,
                  [&](const Record& r) { return r.id == id && r.event == event; });
}

void EventListeners::forget_documents_before(const std::string& webview_label, uint64_t document) {
    std::lock_guard lock(m_mutex);
    auto it = m_webviews.find(webview_label);
    // The comparison is strict, so an entry already at this document or a later one keeps its
    // listeners.
    if (it != m_webviews.end() && it->second.document < document)
        it->second.move_to(document);
}

void EventListeners::forget_webview(const std::string& webview_label) {
    std::lock_guard lock(m_mutex);
    m_webviews.erase(webview_label);
}

void EventListeners::count(shell::TableSizes& out) const {
    std::lock_guard lock(m_mutex);
    // A web view whose listeners were all removed still has an entry and is reported with 0.
    for (const auto& [label, webview] : m_webviews)
        out[label + ": event listeners"] = webview.records.size();
}

std::vector<EventListeners::Delivery> EventListeners::matching(
    const std::string& event, const shell::EventTarget& target) const {
    std::vector<Delivery> out;
    // Held for the whole scan. The result consists of copies, so the caller can evaluate scripts
    // and call back into this object after the lock is released.
    std::lock_guard lock(m_mutex);
    for (const auto& [label, webview] : m_webviews) {
        // One delivery per document name: a page's listeners share one, as a rule.
        size_t first = out.size();
        for (const Record& r : webview.records) {
            if (r.event != event || !event_reaches(target, webview.window_label, label, r.filter))
                continue;
            // The search starts at this web view's first delivery, so equal document names in two
            // web views are not merged. If ids 3 and 8 share a name and 5 has another, the result
            // is two deliveries, with ids 3, 8 and 5.
            auto same =
                std::find_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                             [&](const Delivery& d) { return d.document_name == r.document_name; });
            if (same == out.end()) {
                out.push_back(
                    Delivery{webview.window_label, label, webview.document, r.document_name, {}});
                // push_back may have reallocated the vector, so the iterator is taken afresh.
                same = out.end() - 1;
            }
            same->ids.push_back(r.id);
        }
    }
    return out;
}

// For event "ready", id 7 and handler 12, the page ends up with registry["ready"][7] holding the
// target and handlerId 12. The objects have no prototype, so an event named "constructor" finds no
// inherited property; for the same reason hasOwnProperty is borrowed from Object.prototype.
// Properties are hidden from enumeration and plain assignment, but stay configurable so that they
// can be deleted or redefined.
std::string listen_script(const std::string& event, uint32_t id, const shell::EventTarget& filter,
                          uint32_t handler_id) {
    // The event name passed the name rule, so it needs no escaping beyond the quotes.
    return "(function () {\n"
           "  const key = '__internal_unstable_listeners_object_id__';\n"
           "  const define = (o, k, v) => Object.defineProperty(o, k, { value: v, "
           "configurable: true, enumerable: false, writable: false });\n"
           "  if (!Object.prototype.hasOwnProperty.call(window, key)) define(window, key, "
           "Object.create(null));\n"
           "  const registry = window[key];\n"
           "  const event = '" +
           event +
           "';\n"
           "  if (!Object.prototype.hasOwnProperty.call(registry, event)) define(registry, event, "
           "Object.create(null));\n"
           "  define(registry[event], " +
           std::to_string(id) + ", { target: " + json_text(event_target_json(filter)) +
           ", handlerId: " + std::to_string(handler_id) +
           " });\n"
           "})()";
}

// All ids go in one call, so the payload is written once however many listeners match: ids 3 and 8
// with payload 1 give fn({event: 'ready', payload: 1}, [3,8]). A page without the listener
// function ignores the script.
std::string delivery_script(const std::string& event, const Json& payload,
                            const std::vector<uint32_t>& ids) {
    return "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && "
           "fn({event: '" +
           event + "', payload: " + js_value(payload) + "}, " + js_number_list(ids) + ") })()";
}

// No permission argument is passed, so all four commands are checked against the permissions. The
// lambdas share ownership of the listeners, which live at least as long as the table's entries.
void add_event_commands(CommandTable& table, std::shared_ptr<EventListeners> listeners) {
    table.plugin("event")
        .add("listen", [listeners](Invoke& invoke) { listen(invoke, *listeners); })
        .add("unlisten", [listeners](Invoke& invoke) { unlisten(invoke, *listeners); })
        .add("emit", emit)
        .add("emit_to", emit_to);
}

shell::EventSink event_delivery(std::shared_ptr<EventListeners> listeners) {
    return [listeners](const shell::AppHandle& app, const shell::EventTarget& target,
                       const std::string& event, const Json& payload) {
        // A web view that is gone keeps no listeners: its next one starts afresh.
        if (event == "shell://destroyed" && payload.is_object() && payload.contains("label") &&
            payload["label"].is_string()) {
            // Done before matching, so the destroyed web view is not among the receivers of its
            // own event; listeners elsewhere can still hear it.
            listeners->forget_webview(payload["label"].get<std::string>());
        }
        // The shell emits names of its own making; anything else was checked by the commands.
        if (!is_valid_event_name(event))
            return;
        // matching() has released the mutex by the time the loop runs, which lets the body call
        // forget_documents_before(), itself a locking call.
        for (auto& delivery : listeners->matching(event, target)) {
            auto window = app.get_window(delivery.window_label);
            if (!window)
                continue;
            // Listeners of a page that has gone hear nothing more, and go.
            if (uint64_t now = window->document(); now != delivery.document) {
                // The window's present number is passed, not the delivery's. If the page went from
                // 5 to 6 and document 6 has already registered listeners, the entry stands at 6
                // and they are kept.
                listeners->forget_documents_before(delivery.webview_label, now);
                continue;
            }
            window->eval_in(delivery.document,
                            for_document(delivery.document_name,
                                         delivery_script(event, payload, delivery.ids)));
        }
    };
}

}  // namespace qm::bridge
