#include "commands/process.hpp"

#include <cstdint>

namespace qm::commands {
namespace {

void exit_command(bridge::Invoke& invoke) {
    auto value = invoke.arg("code");
    if (!value)
        return invoke.resolver.reject(value.error().message);
    if (!value->is_number_integer())
        return invoke.resolver.reject(invoke.wrong_type_text("code", *value, "i32"));
    // The checked reader: a number near 2^64 must not wrap into the status range.
    auto code = invoke.arg_as<int32_t>("code");
    if (!code)
        return invoke.resolver.reject(code.error().message);
    // Answer first: the reply is queued on the loop ahead of the exit request.
    invoke.resolver.resolve();
    invoke.app.exit(*code);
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
