/*
 * Answers page commands about web views from the state of the windows that hold them. The list is
 * built from the application's windows, the position is a constant 0,0 and the size is the
 * window's inner size.
 */
#include "commands/webview.hpp"

#include "commands/native_window_call.hpp"

namespace qm::commands {

void register_webview(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.plugin("webview")
        .add_sync(
            "get_all_webviews",
            [](bridge::Invoke& invoke) -> Result<Json> {
                // Starting from an array makes the answer [] and not null when there are no
                // windows.
                Json out = Json::array();
                for (const auto& w : invoke.app.windows())
                    out.push_back({{"windowLabel", w->label()}, {"label", w->webview_label()}});
                return out;
            })
        .add("webview_position",
             window_info([](const shell::WindowInfo&) { return Json(position_json(0, 0)); }))
        .add("webview_size", window_info([](const shell::WindowInfo& i) {
                 return Json(size_json(i.inner_width, i.inner_height));
             }))
        .add("internal_toggle_devtools",
             window_operation([](shell::NativeWindow& w) { w.toggle_devtools(); }));
}

}  // namespace qm::commands
