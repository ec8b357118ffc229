/*
 * Turns a page's request for a window operation into a call on the native window. The name is
 * looked up in a fixed table, the target window is found, and the operation is queued on that
 * window's loop. Initialization stores the weak application handle that a lookup by `label`
 * depends on.
 */
#include "bridge/window_plugin.hpp"

#include <functional>
#include <map>

namespace qm::bridge {

Result<void> WindowPlugin::initialize(shell::AppHandle& app) {
    m_app = shell::WeakAppHandle(app);
    return {};
}

bool WindowPlugin::handle(shell::Invoke& invoke) {
    using Operation = std::function<void(shell::NativeWindow&)>;
    static const std::map<std::string, Operation> kOperations = {
        {"close", [](shell::NativeWindow& w) { w.close(); }},
        {"minimize", [](shell::NativeWindow& w) { w.minimize(); }},
        {"start_dragging", [](shell::NativeWindow& w) { w.start_dragging(); }},
        {"toggle_maximize", [](shell::NativeWindow& w) { w.toggle_maximize(); }},
        {"internal_toggle_maximize",
         [](shell::NativeWindow& w) {
             // A window of fixed size stays as it is, yet the page still gets a success reply.
             if (w.is_resizable())
                 w.toggle_maximize();
         }},
    };
    auto op = kOperations.find(invoke.name);
    // False leaves the call unanswered here; each later return is true, with the answer given or
    // queued.
    if (op == kOperations.end())
        return false;

    // An optional `label` names another window; without it the calling window is meant.
    std::shared_ptr<shell::Window> target = invoke.window;
    auto label = invoke.optional_arg("label");
    if (!label) {
        invoke.resolver.reject(label.error().message);
        return true;
    }
    if (*label) {
        if (!(*label)->is_string()) {
            invoke.resolver.reject("invalid args `label` for command `" + invoke.name +
                                   "`: invalid type: expected a string");
            return true;
        }
        // If the application handle no longer locks, the call is rejected below just like one with
        // an unknown label.
        shell::AppHandle app = m_app.lock();
        target = app.valid() ? app.get_window((*label)->get<std::string>()) : nullptr;
    }
    if (!target) {
        invoke.resolver.reject("window not found");
        return true;
    }
    // Answer after the operation, from the loop; the reply is dropped if the page is gone.
    target->run_on_loop(
        [operation = op->second, resolver = invoke.resolver](shell::NativeWindow& native) {
            // The reply goes out first, since an operation such as close may end the page waiting
            // for it.
            resolver.resolve();
            operation(native);
        });
    return true;
}

}  // namespace qm::bridge
