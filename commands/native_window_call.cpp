/*
 * Carries window commands to the loop of the window they are meant for. Each kind first finds its
 * target and rejects the call at once if that fails, then queues a closure with its own copy of
 * what the reply needs. The factory functions wrap these steps into handlers, so that a command
 * can be given as a plain function.
 */
#include "commands/native_window_call.hpp"

namespace qm::commands {

Result<std::shared_ptr<shell::Window>> target_window(const bridge::Invoke& invoke) {
    auto label = invoke.optional_string("label", bridge::TypeText::expected_only);
    if (!label)
        return std::unexpected(label.error());
    if (!*label)
        return invoke.window;
    // An application that is gone is reported in the same way as an unknown label.
    auto target = invoke.app.valid() ? invoke.app.get_window(**label) : nullptr;
    if (!target)
        return fail("window not found");
    return target;
}

void run_window_operation(bridge::Invoke& invoke, WindowOperation operation) {
    auto target = target_window(invoke);
    if (!target)
        return invoke.resolver.reject(target.error().message);
    (*target)->run_on_loop([operation, resolver = invoke.resolver](shell::NativeWindow& native) {
        resolver.resolve();
        operation(native);
    });
}

void run_window_getter(bridge::Invoke& invoke, WindowGetter getter) {
    auto target = target_window(invoke);
    if (!target)
        return invoke.resolver.reject(target.error().message);
    (*target)->run_on_loop([getter, invoke = invoke](shell::NativeWindow& native) {
        // The closure holds a copy of the whole call, because the getter may read arguments after
        // the handler has returned. Here the reply has to follow the read, whose value or error it
        // carries.
        auto value = getter(native, invoke);
        value ? invoke.resolver.resolve(std::move(*value))
              : invoke.resolver.reject(value.error().message);
    });
}

bridge::CommandHandler window_operation(WindowOperation operation) {
    return [operation](bridge::Invoke& invoke) { run_window_operation(invoke, operation); };
}

bridge::CommandHandler window_getter(WindowGetter getter) {
    return [getter](bridge::Invoke& invoke) { run_window_getter(invoke, getter); };
}

bridge::CommandHandler window_info(WindowInfoReader read) {
    return [read](bridge::Invoke& invoke) {
        // A reader of this kind cannot report an error and sees no arguments, so the resolver is
        // all that the closure keeps of the call.
        auto target = target_window(invoke);
        if (!target)
            return invoke.resolver.reject(target.error().message);
        (*target)->run_on_loop([read, resolver = invoke.resolver](shell::NativeWindow& native) {
            resolver.resolve(read(native.info()));
        });
    };
}

}  // namespace qm::commands
