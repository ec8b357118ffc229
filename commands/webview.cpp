#include "commands/webview.hpp"

#include "commands/window_calls.hpp"

namespace qm::commands {

void add_webview_commands(bridge::CommandTable& table) {
    table.plugin("webview")
        .add("get_all_webviews",
             [](bridge::Invoke& invoke) {
                 Json out = Json::array();
                 for (const auto& w : invoke.app.windows())
                     out.push_back({{"windowLabel", w->label()}, {"label", w->webview_label()}});
                 invoke.resolver.resolve(std::move(out));
             })
        .add("webview_position", window_getter(QM_INFO_GETTER(position_json(0, 0))))
        .add("webview_size",
             window_getter(QM_INFO_GETTER(size_json(i.inner_width, i.inner_height))))
        .add("internal_toggle_devtools",
             window_operation([](shell::NativeWindow& w) { w.toggle_devtools(); }));
}

}  // namespace qm::commands
