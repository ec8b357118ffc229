// The program as quillmate runs it (its plugins, commands, bridge and start-up hook: the main
// window on the hosted application, the background update, the deep-link listener), with the
// probes' line to a driver (tests/e2e/probe_io.hpp) on its main window. The driver evaluates
// scripts in the page and asks for the size of every table the program keeps; each answer also
// carries the heap the allocator has handed out, which no outside reading of the process shows.
#include <malloc.h>

#include <cstdio>

#include "bridge/bridge.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "src/main_window.hpp"
#include "src/program.hpp"
#include "tests/e2e/probe_io.hpp"

int main(int argc, char** argv) {
    auto context = qm::config::make_builtin_context();
    if (!context) {
        std::fprintf(stderr, "soak_probe: %s\n", context.error().message.c_str());
        return 1;
    }
    auto backend = qm::shell::make_platform_backend();
    if (!backend) {
        std::fprintf(stderr, "soak_probe: %s\n", backend.error().message.c_str());
        return 1;
    }
    qm::shell::AppBuilder builder;
    builder.backend(std::move(*backend));
    qm::bridge::CommandTable table;
    qm::app::configure(builder, table, *context, {argv, argv + argc});
    builder.table_counter(
        [](qm::shell::TableSizes& out) { out["heap in use (KiB)"] = mallinfo2().uordblks / 1024; });
    builder.setup([context = *context](qm::shell::AppHandle& app) -> qm::Result<void> {
        QM_TRY(qm::app::on_setup(app, *context));
        if (auto window = app.get_window(qm::app::kMainLabel))
            qm::probe::steer_from_stdin(window, app);
        return {};
    });
    if (auto bridged = qm::bridge::install(builder, *context, std::move(table)); !bridged) {
        std::fprintf(stderr, "soak_probe: %s\n", bridged.error().message.c_str());
        return 1;
    }
    auto code = builder.run_returning();
    if (!code) {
        std::fprintf(stderr, "soak_probe: %s\n", code.error().message.c_str());
        return 1;
    }
    return *code;
}
