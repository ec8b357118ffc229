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

Result<void> DeepLinkPlugin::initialize(shell::AppHandle& app) {
    if (const Json* settings = app.context().config.plugin("deep-link")) {
        if (auto it = settings->find("desktop"); it != settings->end() && it->contains("schemes")) {
            for (const auto& s : (*it)["schemes"]) {
                if (s.is_string())
                    m_schemes.push_back(s.get<std::string>());
            }
        }
    }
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

bool DeepLinkPlugin::handle(shell::Invoke& invoke) {
    if (invoke.name != "get_current")
        return false;
    auto links = current();
    invoke.resolver.resolve(links ? Json(*links) : Json(nullptr));
    return true;
}

Result<void> UpdaterPlugin::initialize(shell::AppHandle& app) {
    updater::UpdaterContext context;
    context.product_name = app.context().package.name;
    context.current_version = app.context().package.version;
    context.launch_args = app.args();
    // The hand-over to an installer ends the process from the task's own thread, after the
    // shell has let go of every page resource.
    context.hooks.before_exit = [app] { app.cleanup_before_exit(); };
    context.hooks.exit_process = [app](int status) { app.end_process(status); };
    auto built =
        updater::Updater::create(app.context().config.plugin("updater"), std::move(context));
    if (!built)
        return std::unexpected(built.error());
    m_updater = std::make_shared<const updater::Updater>(std::move(*built));
    return {};
}

bool ProcessPlugin::handle(shell::Invoke& invoke) {
    if (invoke.name == "exit") {
        auto code = invoke.arg("code");
        if (!code) {
            invoke.resolver.reject(code.error().message);
            return true;
        }
        if (!code->is_number_integer() || code->get<int64_t>() < INT32_MIN ||
            code->get<int64_t>() > INT32_MAX) {
            invoke.resolver.reject("invalid args `code` for command `exit`: invalid type: " +
                                   std::string(code->type_name()) + ", expected i32");
            return true;
        }
        // Answer first: the reply is queued on the loop ahead of the exit request.
        invoke.resolver.resolve();
        m_app.exit(code->get<int32_t>());
        return true;
    }
    if (invoke.name == "restart") {
        invoke.resolver.resolve();
        m_app.restart();
        return true;
    }
    return false;
}

}  // namespace qm::app
