#include "src/plugins.hpp"

#include <cstdint>

#include "base/url.hpp"
#include "config/config.hpp"
#include "shell/process.hpp"
#include "src/scheme.hpp"

namespace qm::app {

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    if (args.size() != 2)
        return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url)
        return std::nullopt;
    for (const auto& scheme : schemes) {
        if (url->scheme == scheme)
            return args[1];
    }
    return std::nullopt;
}

std::optional<std::string> deep_link_target(const std::string& payload_json) {
    auto parsed = parse_json(payload_json);
    if (!parsed)
        return std::nullopt;
    const Json& payload = *parsed;
    if (!payload.is_array() || payload.empty() || !payload[0].is_string())
        return std::nullopt;
    std::string link = payload[0].get<std::string>();
    if (!Url::parse(link))
        return std::nullopt;
    std::string query;
    if (auto q = link.find('?'); q != std::string::npos) {
        query =
            link.substr(q + 1, link.find('#', q) == std::string::npos ? std::string::npos
                                                                      : link.find('#', q) - q - 1);
    }
    return config::hosted_app_scheme() + "://" + config::hosted_app_host() + "/auth/callback?" +
           query;
}

DeepLinkPlugin::DeepLinkPlugin(const Json* settings) {
    if (!settings)
        return;
    if (auto it = settings->find("desktop"); it != settings->end() && it->contains("schemes")) {
        for (const auto& s : (*it)["schemes"]) {
            if (s.is_string())
                m_schemes.push_back(s.get<std::string>());
        }
    }
}

Result<void> DeepLinkPlugin::initialize(shell::AppHandle& app) {
    app.manage(shared_from_this());
    if (auto link = deep_link_from_args(app.args(), m_schemes)) {
        {
            std::lock_guard lock(m_mutex);
            m_current = std::vector<std::string>{*link};
        }
        // No listener exists yet; the link stays readable through get_current.
        app.emit("deep-link://new-url", Json::array({*link}));
    }
    return {};
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

Result<void> DeepLinkPlugin::register_scheme(const std::string& scheme) const {
    auto exe = shell::current_executable();
    if (!exe)
        return std::unexpected(exe.error());
    return register_url_scheme(scheme, config::kIdentifier, *exe);
}

void DeepLinkPlugin::add_commands(bridge::CommandTable& table) {
    // The table belongs to the application, and so does this plugin: no cycle.
    table.plugin(name()).add("get_current", [self = shared_from_this()](bridge::Invoke& invoke) {
        auto links = self->current();
        invoke.resolver.resolve(links ? Json(*links) : Json(nullptr));
    });
}

Result<void> UpdaterPlugin::initialize(shell::AppHandle& app) {
    updater::UpdaterContext context;
    context.product_name = m_context->package.name;
    context.current_version = m_context->package.version;
    context.launch_args = app.args();
    // The hand-over to an installer ends the process from the task's own thread, after the
    // shell has let go of every page resource. The application holds the updater, so the
    // hooks hold the application weakly.
    shell::WeakAppHandle weak(app);
    context.hooks.before_exit = [weak] {
        if (auto running = weak.lock(); running.valid())
            running.cleanup_before_exit();
    };
    context.hooks.exit_process = [](int status) { shell::terminate_process(status); };
    auto built = updater::Updater::create(m_context->config.plugin("updater"), std::move(context));
    if (!built)
        return std::unexpected(built.error());
    app.manage(std::make_shared<updater::Updater>(std::move(*built)));
    return {};
}

namespace {

void exit_command(bridge::Invoke& invoke) {
    auto code = invoke.arg("code");
    if (!code)
        return invoke.resolver.reject(code.error().message);
    if (!code->is_number_integer() || code->get<int64_t>() < INT32_MIN ||
        code->get<int64_t>() > INT32_MAX) {
        return invoke.resolver.reject("invalid args `code` for command `exit`: invalid type: " +
                                      std::string(code->type_name()) + ", expected i32");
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

}  // namespace qm::app
