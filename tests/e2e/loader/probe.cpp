// The program as a development build with the loader page would run it (its configuration,
// plugins, page commands, bridge and embedded assets; the main window on the loader page with
// the navigation filter admitting the local origin), plus a way for an end-to-end test to look
// into the page, which the program itself offers nobody: scripts from standard input, and what
// the page passes to the `report` command on standard output (tests/e2e/probe_io.hpp).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "src/main_window.hpp"
#include "src/program.hpp"
#include "tests/e2e/probe_io.hpp"

namespace {

qm::app::MainWindowOptions admitting(const std::string& origin) {
    qm::app::MainWindowOptions options;
    options.admitted_local_origin = origin;
    return options;
}

using qm::probe::print_line;

}  // namespace

int main(int argc, char** argv) {
    auto context = qm::config::make_builtin_context();
    if (!context) {
        std::fprintf(stderr, "loader_probe: %s\n", context.error().message.c_str());
        return 1;
    }
    auto backend = qm::shell::make_platform_backend();
    if (!backend) {
        std::fprintf(stderr, "loader_probe: %s\n", backend.error().message.c_str());
        return 1;
    }
    qm::shell::AppBuilder builder;
    builder.backend(std::move(*backend));
    qm::bridge::CommandTable commands;
    qm::app::configure(builder, commands, *context, {argv, argv + argc});
    commands.program().add("report", [](qm::bridge::Invoke& invoke) {
        auto value = invoke.arg("value");
        if (!value)
            return invoke.resolver.reject(value.error().message);
        print_line(qm::json_text(*value));
        invoke.resolver.resolve();
    });
    // In place of the program's start-up hook: the window on the loader page, no silent update
    // beside it (as in a build with QUILLMATE_DEV_LOADER).
    builder.setup([](qm::shell::AppHandle& app) -> qm::Result<void> {
        std::string local = qm::shell::scheme_origin(app.backend().scheme_url_form(), "shell");
        auto loader = qm::Url::parse(local + "/index.html");
        if (!loader)
            return std::unexpected(loader.error());
        // For the first-paint benchmark: milliseconds since the Unix epoch, the page's clock.
        print_line("{\"created\": " +
                   std::to_string(std::chrono::duration<double, std::milli>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()) +
                   "}");
        auto window = app.create_window(qm::app::main_window_config(*loader, admitting(local)));
        if (!window)
            return std::unexpected(window.error());
        qm::probe::steer_from_stdin(*window, app);
        return {};
    });
    if (auto bridged = qm::bridge::install(builder, *context, std::move(commands)); !bridged) {
        std::fprintf(stderr, "loader_probe: %s\n", bridged.error().message.c_str());
        return 1;
    }
    qm::Error error = builder.run();
    std::fprintf(stderr, "loader_probe: %s\n", error.message.c_str());
    return 1;
}
