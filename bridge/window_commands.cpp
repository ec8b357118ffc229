#include "bridge/window_commands.hpp"

namespace qm::bridge {
namespace {

using Operation = void (*)(shell::NativeWindow&);

// An optional `label` names another window; without it the calling window is meant. The page is
// answered from the loop before the operation, which may end the page (close).
void run_window_operation(Invoke& invoke, Operation operation) {
    std::shared_ptr<shell::Window> target = invoke.window;
    auto label = invoke.optional_arg("label");
    if (!label)
        return invoke.resolver.reject(label.error().message);
    if (*label) {
        if (!(*label)->is_string()) {
            return invoke.resolver.reject("invalid args `label` for command `" + invoke.name +
                                          "`: invalid type: expected a string");
        }
        target = invoke.app.valid() ? invoke.app.get_window((*label)->get<std::string>()) : nullptr;
    }
    if (!target)
        return invoke.resolver.reject("window not found");
    target->run_on_loop([operation, resolver = invoke.resolver](shell::NativeWindow& native) {
        resolver.resolve();
        operation(native);
    });
}

}  // namespace

void add_window_commands(CommandTable& table) {
    auto op = [](Operation operation) {
        return [operation](Invoke& invoke) { run_window_operation(invoke, operation); };
    };
    table.plugin("window")
        .add("close", op([](shell::NativeWindow& w) { w.close(); }))
        .add("minimize", op([](shell::NativeWindow& w) { w.minimize(); }))
        .add("start_dragging", op([](shell::NativeWindow& w) { w.start_dragging(); }))
        .add("toggle_maximize", op([](shell::NativeWindow& w) { w.toggle_maximize(); }))
        .add("internal_toggle_maximize", op([](shell::NativeWindow& w) {
                 if (w.is_resizable())
                     w.toggle_maximize();
             }));
}

}  // namespace qm::bridge
