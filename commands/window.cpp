/*
 * Maps page command names to small functions that act on or read the calling window, and turns
 * their results into JSON. The wrappers window_operation, window_info and window_getter take these
 * functions; the getters that need more than a WindowInfo work on the native window itself.
 * Listing all windows goes through the application instead. Registration ends by telling the page
 * script settings which origins hold the permission for each maximize toggle.
 */
#include "commands/window.hpp"

#include "commands/native_window_call.hpp"

namespace qm::commands {
namespace {

// Shared by the four monitor commands, so pages get one shape from all of them. The full area and
// the work area each carry their own position and size.
Json monitor_json(const shell::MonitorInfo& m) {
    return {{"name", m.name},
            {"position", position_json(m.x, m.y)},
            {"size", size_json(m.width, m.height)},
            {"workArea",
             {{"position", position_json(m.work_x, m.work_y)},
              {"size", size_json(m.work_width, m.work_height)}}},
            {"scaleFactor", m.scale_factor}};
}

}  // namespace

void register_window(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.plugin("window")
        .add("close", window_operation([](shell::NativeWindow& w) { w.close(); }))
        .add("minimize", window_operation([](shell::NativeWindow& w) { w.minimize(); }))
        .add("start_dragging", window_operation([](shell::NativeWindow& w) { w.start_dragging(); }))
        .add("toggle_maximize",
             window_operation([](shell::NativeWindow& w) { w.toggle_maximize(); }))
        .add("internal_toggle_maximize", window_operation([](shell::NativeWindow& w) {
                 // A window that cannot be resized ignores this request and the call still
                 // succeeds; the plain toggle_maximize command above makes no such check here.
                 if (w.is_resizable())
                     w.toggle_maximize();
             }))
        .add("scale_factor",
             window_info([](const shell::WindowInfo& i) { return Json(i.scale_factor); }))
        .add("inner_position", window_info([](const shell::WindowInfo& i) {
                 return Json(position_json(i.inner_x, i.inner_y));
             }))
        .add("outer_position", window_info([](const shell::WindowInfo& i) {
                 return Json(position_json(i.outer_x, i.outer_y));
             }))
        .add("inner_size", window_info([](const shell::WindowInfo& i) {
                 return Json(size_json(i.inner_width, i.inner_height));
             }))
        .add("outer_size", window_info([](const shell::WindowInfo& i) {
                 return Json(size_json(i.outer_width, i.outer_height));
             }))
        .add("is_fullscreen",
             window_info([](const shell::WindowInfo& i) { return Json(i.fullscreen); }))
        .add("is_minimized",
             window_info([](const shell::WindowInfo& i) { return Json(i.minimized); }))
        .add("is_maximized",
             window_info([](const shell::WindowInfo& i) { return Json(i.maximized); }))
        .add("is_focused", window_info([](const shell::WindowInfo& i) { return Json(i.focused); }))
        .add("is_decorated",
             window_info([](const shell::WindowInfo& i) { return Json(i.decorated); }))
        .add("is_resizable",
             window_info([](const shell::WindowInfo& i) { return Json(i.resizable); }))
        .add("is_maximizable",
             window_info([](const shell::WindowInfo& i) { return Json(i.maximizable); }))
        .add("is_minimizable",
             window_info([](const shell::WindowInfo& i) { return Json(i.minimizable); }))
        .add("is_closable",
             window_info([](const shell::WindowInfo& i) { return Json(i.closable); }))
        .add("is_visible", window_info([](const shell::WindowInfo& i) { return Json(i.visible); }))
        .add("is_enabled", window_info([](const shell::WindowInfo& i) { return Json(i.enabled); }))
        .add("is_always_on_top",
             window_info([](const shell::WindowInfo& i) { return Json(i.always_on_top); }))
        .add("title", window_info([](const shell::WindowInfo& i) { return Json(i.title); }))
        .add("theme", window_info([](const shell::WindowInfo& i) {
                 // Pages see just two values: a theme other than dark is reported as "light".
                 return Json(i.theme == shell::Theme::dark ? "dark" : "light");
             }))
        .add("current_monitor", window_getter([](const shell::NativeWindow& native,
                                                 const bridge::Invoke&) -> Result<Json> {
                 // The window may have no current monitor to report; the page then gets null, not
                 // an error.
                 auto m = native.current_monitor();
                 return m ? monitor_json(*m) : Json(nullptr);
             }))
        .add("primary_monitor", window_getter([](const shell::NativeWindow& native,
                                                 const bridge::Invoke&) -> Result<Json> {
                 // The first monitor flagged as primary wins.
                 for (const auto& m : native.monitors()) {
                     if (m.primary)
                         return monitor_json(m);
                 }
                 // Reached when the list is empty or no entry carries the flag; the page gets
                 // null.
                 return Json(nullptr);
             }))
        .add("available_monitors", window_getter([](const shell::NativeWindow& native,
                                                    const bridge::Invoke&) -> Result<Json> {
                 // An empty monitor list is answered as [], so pages can loop over the result
                 // without a null check.
                 Json out = Json::array();
                 for (const auto& m : native.monitors())
                     out.push_back(monitor_json(m));
                 return out;
             }))
        .add("monitor_from_point", window_getter([](const shell::NativeWindow& native,
                                                    const bridge::Invoke& invoke) -> Result<Json> {
                 // Both arguments are fetched before either is checked; if both fail, the error
                 // for x is the one reported.
                 auto x = invoke.arg("x");
                 auto y = invoke.arg("y");
                 if (!x || !y)
                     return std::unexpected(!x ? x.error() : y.error());
                 // Integers and fractions both pass, but a numeric string such as "10" is refused.
                 // The check has to come before the conversions to double below.
                 if (!x->is_number() || !y->is_number())
                     return fail(invoke.invalid_arg_text({}, "expected numbers"));
                 double px = x->get<double>(), py = y->get<double>();
                 for (const auto& m : native.monitors()) {
                     // The left and top edges belong to a monitor, the right and bottom edges do
                     // not, so a point on a shared border matches one monitor only. With one
                     // monitor at x 0, width 1920, and the next at x 1920, a px of 1919.5 falls in
                     // the first and 1920 in the second.
                     if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height)
                         return monitor_json(m);
                 }
                 // A point outside every monitor, such as one in a gap between two of them, gives
                 // null and not the nearest monitor.
                 return Json(nullptr);
             }))
        .add("cursor_position", window_getter([](const shell::NativeWindow& native,
                                                 const bridge::Invoke&) -> Result<Json> {
                 // Unlike the monitor getters, a missing value here is an error, so the page's
                 // call fails instead of resolving to null.
                 auto p = native.cursor_position();
                 if (!p)
                     return fail("the cursor position is not available");
                 return position_json(p->first, p->second);
             }))
        .add_sync("get_all_windows", [](bridge::Invoke& invoke) -> Result<Json> {
            // The answer is a plain array of label strings, not objects as in the web view list.
            Json labels = Json::array();
            for (const auto& w : invoke.app.windows())
                labels.push_back(w->label());
            return labels;
        });
    // The drag script learns which origins may call the two maximize toggles in its window.
    table.plugin("window").page_settings(
        [](bridge::PageScriptSettings& settings, const bridge::PageScope& scope) {
            // The two origin lists are kept apart because each command has its own permission: an
            // origin may hold one and not the other. The command names must match the ones
            // registered above, plugin prefix included.
            settings.internal_toggle_origins =
                scope.permitted_origins("plugin:window|internal_toggle_maximize");
            settings.toggle_origins = scope.permitted_origins("plugin:window|toggle_maximize");
        });
}

}  // namespace qm::commands
