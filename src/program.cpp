#include "src/program.hpp"

#include <cstdio>
#include <exception>

#include "bridge/bridge.hpp"
#include "bridge/user_input.hpp"
#include "build_settings.hpp"
#include "commands/deep_link.hpp"
#include "commands/opener.hpp"
#include "commands/process.hpp"
#include "commands/register_all.hpp"
#include "commands/updater.hpp"
#include "config/config.hpp"
#include "os/process_end.hpp"
#include "src/background_update.hpp"
#include "src/context_thread.hpp"
#include "src/main_window.hpp"

namespace qm::app {

using commands::DeepLinkPlugin;
using commands::OpenerPlugin;
using commands::ProcessPlugin;
using commands::UpdaterPlugin;

void configure(shell::AppBuilder& builder, bridge::CommandTable& table,
               std::shared_ptr<const config::BuiltinContext> context, std::vector<std::string> args,
               std::shared_ptr<AtClose> at_close) {
    auto deep_link = std::make_shared<DeepLinkPlugin>(context->config.plugin("deep-link"));
    const config::Icon& icon = context->default_window_icon;
    builder.args(std::move(args))
        .data_directory(context->config.identifier)
        .window_icon(shell::WindowIcon{icon.width, icon.height, icon.rgba})
        .plugin(std::make_shared<OpenerPlugin>())
        .plugin(deep_link)
        .plugin(std::make_shared<UpdaterPlugin>(
            context, [](const std::string& version) { return installation::is_refused(version); }))
        .plugin(std::make_shared<ProcessPlugin>())
        .setup([context, at_close](shell::AppHandle& app) {
            return on_setup(app, *context, at_close);
        });
    commands::register_all(table, bridge::CommandContext{context});
}

void listen_for_deep_links(const shell::AppHandle& app) {
    // The application holds its listeners, which hold it weakly.
    shell::WeakAppHandle weak(app);
    app.listen("deep-link://new-url", [weak](const std::string& payload) {
        auto target = commands::deep_link_target(payload);
        if (!target)
            return;
        auto url = Url::parse(*target);
        auto running = weak.lock();
        auto window = running.valid() ? running.get_window(kMainLabel) : nullptr;
        if (!url || !window)
            return;
        window->run_on_loop(
            [text = url->str()](shell::NativeWindow& native) { (void)native.navigate(text); });
    });
}

Result<void> on_setup(shell::AppHandle& app, const config::BuiltinContext& context,
                      const std::shared_ptr<AtClose>& at_close) {
    // 1. An update that waited for the user's work last time is installed before the window
    //    opens (the process ends then). Otherwise the update runs beside the loop; nobody waits
    //    for it. A development build that starts on the loader page leaves it to the page, whose
    //    update flow would otherwise race it.
    auto input = std::make_shared<bridge::UserInput>();
    app.manage(input);
    auto folders = UpdateFolders::for_program(context.config.identifier);
    if (auto updater = app.service<updater::Updater>(); updater && !build::dev_loader) {
        if (folders) {
            install_waiting_update(*updater, *folders, updater::AfterInstall::start_program);
            if (at_close) {
                at_close->updater = updater;
                at_close->folders = folders;
            }
        }
        app.spawn([updater, folders, input] {
            // No records passed: the updater's own check already leaves refused releases out
            // (its `refused` hook), so the record is read once, there.
            background_update(*updater, {}, folders ? &*folders : nullptr, input.get());
        });
    }

    // 2. The window comes before the scheme, so a registration failure never keeps it closed.
    if (auto window = create_main_window(app, context.assets); !window)
        return std::unexpected(window.error());

    // 3. Best effort, and off the loop: on Linux it waits for xdg-mime, which would hold up the
    //    window's first load by as long.
    if (auto deep_links = app.service<DeepLinkPlugin>())
        app.spawn([deep_links] { (void)deep_links->register_scheme("quillmate"); });

    // 4. An announced link sends the main window to the sign-in callback with the link's query;
    //    the link the program was started with is announced now that the listener hears it.
    listen_for_deep_links(app);
    if (auto deep_links = app.service<DeepLinkPlugin>())
        deep_links->announce_start_link(app);
    return {};
}

int run(std::vector<std::string> args,
        const std::function<Result<std::unique_ptr<shell::Backend>>()>& make_backend) {
    std::shared_ptr<const config::BuiltinContext> context;
    std::string failure;
    bool panicked = false;
    std::string thread_error;
    bool started = run_on_big_stack(
        [&] {
            try {
                auto built = config::make_builtin_context();
                if (built) {
                    context = std::move(*built);
                } else {
                    panicked = true;
                    failure = built.error().message;
                }
            } catch (const std::exception& e) {
                panicked = true;
                failure = e.what();
            }
        },
        thread_error);
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread_error.c_str());
        return 101;
    }
    if (panicked) {
        std::fprintf(stderr,
                     "thread '%s' panicked while building the generated configuration: %s\n",
                     kContextThreadName, failure.c_str());
        return 101;
    }

    auto backend = make_backend();
    if (!backend) {
        std::fprintf(stderr, "error while running the Quillmate desktop app: %s\n",
                     backend.error().message.c_str());
        return 101;
    }
    shell::AppBuilder builder;
    builder.backend(std::move(*backend));
    bridge::CommandTable table;
    auto at_close = std::make_shared<AtClose>();
    configure(builder, table, context, std::move(args), at_close);
    // The page bridge: asset and bridge schemes, page scripts and the command table on every web
    // view.
    if (auto bridged = bridge::install(builder, context, std::move(table)); !bridged) {
        std::fprintf(stderr, "error while running the Quillmate desktop app: %s\n",
                     bridged.error().message.c_str());
        return 101;
    }
    shell::ProcessEnd ended_by = shell::ProcessEnd::exit;
    auto status = builder.run_returning(&ended_by);
    if (!status) {
        std::fprintf(stderr, "error while running the Quillmate desktop app: %s\n",
                     status.error().message.c_str());
        return 101;
    }
    // The user closed the program: the update that waited for the work to end goes in now,
    // and the program stays closed. A restart installs it at its start instead.
    if (*status == 0 && ended_by == shell::ProcessEnd::exit && at_close->updater &&
        at_close->folders)
        install_waiting_update(*at_close->updater, *at_close->folders,
                               updater::AfterInstall::stay_closed);
    os::terminate_process(*status);
}

}  // namespace qm::app
