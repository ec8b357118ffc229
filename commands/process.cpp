#include "commands/process.hpp"

#include <cstdint>

namespace qm::commands {
namespace {

Result<void> exit_command(bridge::Invoke& invoke, const std::vector<config::GrantEntry>&) {
    auto value = QM_TRY(invoke.arg("code"));
    if (!value.is_number_integer())
        return fail(invoke.wrong_type_text("code", value, "i32"));
    // The checked reader: a number near 2^64 must not wrap into the status range.
    int32_t code = QM_TRY(invoke.arg_as<int32_t>("code"));
    // Answer first: the reply is queued on the loop ahead of the exit request.
    invoke.resolver.resolve();
    invoke.app.exit(code);
    return {};
}

Result<void> restart_command(bridge::Invoke& invoke, const std::vector<config::GrantEntry>&) {
    invoke.resolver.resolve();
    invoke.app.restart();
    return {};
}

}  // namespace

void register_process(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.plugin("process").add_async("exit", exit_command).add_async("restart", restart_command);
}

}  // namespace qm::commands
