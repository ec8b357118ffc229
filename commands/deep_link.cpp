/*
 * Keeps the link the program was started with and makes it available to pages. Initialization
 * looks for a URL of a configured scheme on the command line and stores it under a mutex; the
 * get_current command and the start-up announcement both read copies of it. The free functions
 * need no such state: one picks the link out of the arguments, the other turns an announced
 * payload into the sign-in callback address.
 */
#include "commands/deep_link.hpp"

#include "base/url.hpp"
#include "config/config.hpp"
#include "installation/installation.hpp"
#include "os/executable.hpp"
#include "os/scheme_registration.hpp"

namespace qm::commands {

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    // The program path and one argument: with any other count nothing is taken as a link, even if
    // a URL is among the arguments.
    if (args.size() != 2)
        return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url)
        return std::nullopt;
    // The parsed form, as every later reader of the link would take it ("QUILLMATE://x" is
    // "quillmate://x").
    for (const auto& scheme : schemes) {
        if (url->scheme == scheme)
            return url->str();
    }
    return std::nullopt;
}

std::optional<std::string> deep_link_target(const std::string& payload_json) {
    auto parsed = parse_json(payload_json);
    if (!parsed)
        return std::nullopt;
    const Json& payload = *parsed;
    if (!payload.is_array() || payload.empty())
        return std::nullopt;
    // The whole payload must be an array of URLs, though only the first is followed.
    for (const Json& element : payload) {
        if (!element.is_string() || !Url::parse(element.get<std::string>()))
            return std::nullopt;
    }
    // The query as the URL has it: a '?' inside the fragment ("quillmate://cb#f?code=1") is
    // not one.
    auto link = Url::parse(payload[0].get<std::string>());
    std::string query = link->query.value_or("");
    return config::hosted_app_scheme() + "://" + config::hosted_app_host() + "/auth/callback?" +
           query;
}

DeepLinkPlugin::DeepLinkPlugin(const Json* settings) {
    if (!settings)
        return;
    // Entries that are not strings are passed over. If no scheme is found the list stays empty,
    // and then no argument can match.
    if (auto it = settings->find("desktop"); it != settings->end() && it->contains("schemes")) {
        for (const auto& s : (*it)["schemes"]) {
            if (s.is_string())
                m_schemes.push_back(s.get<std::string>());
        }
    }
}

Result<void> DeepLinkPlugin::initialize(shell::AppHandle& app) {
    // Makes the plugin findable by its type for get_current. shared_from_this requires that a
    // shared_ptr already owns the object.
    app.manage(shared_from_this());
    if (auto link = deep_link_from_args(app.args(), m_schemes)) {
        std::lock_guard lock(m_mutex);
        m_current = std::vector<std::string>{*link};
    }
    return {};
}

void DeepLinkPlugin::announce_start_link(const shell::AppHandle& app) const {
    // The lock is released again when current() returns, so it is not held while the event goes
    // out.
    auto links = current();
    if (links)
        app.emit("deep-link://new-url", Json(*links));
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

Result<void> DeepLinkPlugin::register_scheme(const std::string& scheme) const {
    // An installed program's links go through the launcher, which outlives its version folder.
    if (auto launcher = installation::launcher_path())
        return os::register_url_scheme(scheme, config::kIdentifier, *launcher);
    // Without a launcher, links start the running executable itself.
    auto exe = os::executable_path_text();
    if (!exe)
        return std::unexpected(exe.error());
    return os::register_url_scheme(scheme, config::kIdentifier, *exe);
}

void register_deep_link(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.plugin("deep-link").add_sync("get_current", [](bridge::Invoke& invoke) -> Result<Json> {
        auto service = invoke.app.service<DeepLinkPlugin>();
        // A missing service and a start without a link both give the page null.
        auto links = service ? service->current() : std::nullopt;
        return links ? Json(*links) : Json(nullptr);
    });
}

}  // namespace qm::commands
