/*
 * Registers the page's commands for windows and web views and carries them out. Most handlers find
 * the target window, then post a task to its loop, where the native window is used and, for a
 * getter, the value is read. The answer goes back through the call's resolver, so a handler
 * usually returns before the page has been answered. A bad label is rejected at once, before
 * anything is posted. The two commands that list windows or web views need no native window and
 * answer directly.
 */
#include "bridge/window_commands.hpp"

namespace qm::bridge {
namespace {

using Operation = void (*)(shell::NativeWindow&);
using Getter = Result<Json> (*)(const shell::NativeWindow&, const Invoke&);

// An optional `label` names another window; without it the calling window is meant.
Result<std::shared_ptr<shell::Window>> target_window(const Invoke& invoke) {
    // Two layers are tested in turn: the outer one fails when the argument could not be read, the
    // inner one is empty when it was not given. The outer test must come first, as an error has no
    // value to look into.
    auto label = invoke.optional_arg("label");
    if (!label)
        return std::unexpected(label.error());
    if (!*label)
        return invoke.window;
    // Checked before get<std::string>(), which throws on any other JSON type; a label of 5 is
    // refused with this text.
    if (!(*label)->is_string()) {
        return fail("invalid args `label` for command `" + invoke.name +
                    "`: invalid type: expected a string");
    }
    // An app handle that is no longer valid ends in the same "window not found" as an unknown
    // label.
    auto target =
        invoke.app.valid() ? invoke.app.get_window((*label)->get<std::string>()) : nullptr;
    if (!target)
        return fail("window not found");
    return target;
}

// The page is answered from the loop before the operation, which may end the page (close).
void run_window_operation(Invoke& invoke, Operation operation) {
    // A success tells the page that the operation is about to run, not how it went. The resolver
    // is captured by value because the task may run after this handler, and its `invoke`, are
    // gone.
    auto target = target_window(invoke);
    if (!target)
        return invoke.resolver.reject(target.error().message);
    (*target)->run_on_loop([operation, resolver = invoke.resolver](shell::NativeWindow& native) {
        resolver.resolve();
        operation(native);
    });
}

// Reads on the loop, where the native window lives; a window gone by then lets go of the call,
// which the resolver answers with its unanswered text.
void run_window_getter(Invoke& invoke, Getter getter) {
    // The whole call is copied into the task, not just its resolver, because a getter may read
    // arguments there, as monitor_from_point does.
    auto target = target_window(invoke);
    if (!target)
        return invoke.resolver.reject(target.error().message);
    (*target)->run_on_loop([getter, invoke = invoke](shell::NativeWindow& native) {
        auto value = getter(native, invoke);
        // Exactly one of the two runs, so the call is answered once.
        value ? invoke.resolver.resolve(std::move(*value))
              : invoke.resolver.reject(value.error().message);
    });
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object:
// position(3, 4) is {"x":3,"y":4}.
Json position(int x, int y) {
    return {{"x", x}, {"y", y}};
}
Json size(int width, int height) {
    return {{"width", width}, {"height", height}};
}

// The work area is nested with a position and size of its own, in the same shape as the monitor's,
// so the page can read both alike.
Json monitor_json(const shell::MonitorInfo& m) {
    return {
        {"name", m.name},
        {"position", position(m.x, m.y)},
        {"size", size(m.width, m.height)},
        {"workArea",
         {{"position", position(m.work_x, m.work_y)}, {"size", size(m.work_width, m.work_height)}}},
        {"scaleFactor", m.scale_factor}};
}

// One getter per field of WindowInfo.
#define QM_INFO_GETTER(expression)                                         \
    [](const shell::NativeWindow& native, const Invoke&) -> Result<Json> { \
        [[maybe_unused]] shell::WindowInfo i = native.info();              \
        return Json(expression);                                           \
    }

}  // namespace

// The handlers are lambdas without captures, as they have to convert to the plain function
// pointers Operation and Getter; anything they need must come in through their parameters.
void add_window_commands(CommandTable& table) {
    // The returned handler holds its own copy of the pointer, so it outlives `op` and this
    // function.
    auto op = [](Operation operation) {
        return [operation](Invoke& invoke) { run_window_operation(invoke, operation); };
    };
    // Getters made with QM_INFO_GETTER take a new info() on each call, so two calls may see
    // different states of the window. The webview_position getter uses constants only, which is
    // why that variable is marked as possibly unused.
    auto get = [](Getter getter) {
        return [getter](Invoke& invoke) { run_window_getter(invoke, getter); };
    };
    table.plugin("window")
        .add("close", op([](shell::NativeWindow& w) { w.close(); }))
        .add("minimize", op([](shell::NativeWindow& w) { w.minimize(); }))
        .add("start_dragging", op([](shell::NativeWindow& w) { w.start_dragging(); }))
        .add("toggle_maximize", op([](shell::NativeWindow& w) { w.toggle_maximize(); }))
        .add("internal_toggle_maximize", op([](shell::NativeWindow& w) {
                 // Tested on the loop, after the page has been answered: for a window that cannot
                 // be resized the call still succeeds and nothing happens.
                 if (w.is_resizable())
                     w.toggle_maximize();
             }))
        .add("scale_factor", get(QM_INFO_GETTER(i.scale_factor)))
        .add("inner_position", get(QM_INFO_GETTER(position(i.inner_x, i.inner_y))))
        .add("outer_position", get(QM_INFO_GETTER(position(i.outer_x, i.outer_y))))
        .add("inner_size", get(QM_INFO_GETTER(size(i.inner_width, i.inner_height))))
        .add("outer_size", get(QM_INFO_GETTER(size(i.outer_width, i.outer_height))))
        .add("is_fullscreen", get(QM_INFO_GETTER(i.fullscreen)))
        .add("is_minimized", get(QM_INFO_GETTER(i.minimized)))
        .add("is_maximized", get(QM_INFO_GETTER(i.maximized)))
        .add("is_focused", get(QM_INFO_GETTER(i.focused)))
        .add("is_decorated", get(QM_INFO_GETTER(i.decorated)))
        .add("is_resizable", get(QM_INFO_GETTER(i.resizable)))
        .add("is_maximizable", get(QM_INFO_GETTER(i.maximizable)))
        .add("is_minimizable", get(QM_INFO_GETTER(i.minimizable)))
        .add("is_closable", get(QM_INFO_GETTER(i.closable)))
        .add("is_visible", get(QM_INFO_GETTER(i.visible)))
        .add("is_enabled", get(QM_INFO_GETTER(i.enabled)))
        .add("is_always_on_top", get(QM_INFO_GETTER(i.always_on_top)))
        .add("title", get(QM_INFO_GETTER(i.title)))
        .add("theme", get(QM_INFO_GETTER(i.theme == shell::Theme::dark ? "dark" : "light")))
        .add("current_monitor",
             get([](const shell::NativeWindow& native, const Invoke&) -> Result<Json> {
                 // No monitor is an answer, null, and not a rejection.
                 auto m = native.current_monitor();
                 return m ? monitor_json(*m) : Json(nullptr);
             }))
        .add("primary_monitor",
             get([](const shell::NativeWindow& native, const Invoke&) -> Result<Json> {
                 // The first monitor marked primary wins; with none marked the page gets null.
                 for (const auto& m : native.monitors()) {
                     if (m.primary)
                         return monitor_json(m);
                 }
                 return Json(nullptr);
             }))
        .add("available_monitors",
             get([](const shell::NativeWindow& native, const Invoke&) -> Result<Json> {
                 // Made an array explicitly, since a default Json is null and the page would get
                 // that instead of [] when there are no monitors.
                 Json out = Json::array();
                 for (const auto& m : native.monitors())
                     out.push_back(monitor_json(m));
                 return out;
             }))
        .add("monitor_from_point",
             get([](const shell::NativeWindow& native, const Invoke& invoke) -> Result<Json> {
                 auto x = invoke.arg("x");
                 auto y = invoke.arg("y");
                 // With both missing, the error for `x` is the one reported.
                 if (!x || !y)
                     return std::unexpected(!x ? x.error() : y.error());
                 // Whole numbers and fractions both pass; a numeric string such as "5" does not.
                 if (!x->is_number() || !y->is_number())
                     return fail("invalid args for command `monitor_from_point`: expected numbers");
                 double px = x->get<double>(), py = y->get<double>();
                 for (const auto& m : native.monitors()) {
                     // The right and bottom edges are excluded, so neighbours never share a point:
                     // with monitors at x 0 and 1920, each 1920 wide, 1919.5 is on the first and
                     // 1920 on the second. A point outside all of them gives null.
                     if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height)
                         return monitor_json(m);
                 }
                 return Json(nullptr);
             }))
        .add("cursor_position",
             get([](const shell::NativeWindow& native, const Invoke&) -> Result<Json> {
                 // Unlike a missing monitor, a missing cursor position rejects the call.
                 auto p = native.cursor_position();
                 if (!p)
                     return fail("the cursor position is not available");
                 return position(p->first, p->second);
             }))
        .add("get_all_windows", [](Invoke& invoke) {
            // Covers the windows of the whole application, not just the calling one, and takes no
            // `label`.
            Json labels = Json::array();
            for (const auto& w : invoke.app.windows())
                labels.push_back(w->label());
            invoke.resolver.resolve(std::move(labels));
        });

    // Each window holds one web view that fills it, under the window's label.
    table.plugin("webview")
        .add("get_all_webviews",
             [](Invoke& invoke) {
                 // One entry per window, pairing its label with that of its web view, so the page
                 // can tell which window a view belongs to.
                 Json out = Json::array();
                 for (const auto& w : invoke.app.windows())
                     out.push_back({{"windowLabel", w->label()}, {"label", w->webview_label()}});
                 invoke.resolver.resolve(std::move(out));
             })
        .add("webview_position", get(QM_INFO_GETTER(position(0, 0))))
        .add("webview_size", get(QM_INFO_GETTER(size(i.inner_width, i.inner_height))))
        .add("internal_toggle_devtools", op([](shell::NativeWindow& w) { w.toggle_devtools(); }));
}

#undef QM_INFO_GETTER

}  // namespace qm::bridge
