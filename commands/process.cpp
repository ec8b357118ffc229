#include "commands/process.hpp"

#include <cstdint>

namespace qm::commands {
namespace {

void exit_command(bridge::Invoke& invoke) {
    auto code = invoke.arg("code");
    if (!code)
        return invoke.resolver.reject(code.error().message);
    if (!code->is_number_integer() || code->get<int64_t>() < INT32_MIN ||
        code->get<int64_t>() > INT32_MAX) {
        return invoke.resolver.reject(invoke.wrong_type_text("code", *code, "i32"));
    }
    // Answer first: the reply is queued on the loop ahead of the exit request.
    invoke.resolver.resolve();
    invoke.app.exit(code->get<int32_t>());
}

void restart_command(bridge::Invoke& invoke) {
    invoke.resolver.resolve();
    invoke.app.restart();
}

}  // namespace

void ProcessPlugin::add_commands(bridge::CommandTable& table) {
    table.plugin("process").add("exit", exit_command).add("restart", restart_command);
}

}  // namespace qm::commands
