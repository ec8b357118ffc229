/*
 * Splits a call's command string into plugin and command, and keeps the table that maps the pair
 * to a handler. The registrar functions wrap the simpler handler shapes into the one stored form,
 * which takes the call and its grants, so a caller of find() can run any entry the same way.
 * Program commands share the map under the empty plugin name.
 */
#include "bridge/commands.hpp"

namespace qm::bridge {

CommandName CommandName::parse(std::string_view command) {
    static constexpr std::string_view kPrefix = "plugin:";
    if (!command.starts_with(kPrefix))
        return {std::string(), std::string(command), false};
    // The first bar divides the rest: "plugin:event|listen" gives "event" and "listen", while
    // "plugin:a|b|c" gives "a" and "b|c".
    std::string_view rest = command.substr(kPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return {std::string(rest), std::string(), true};
    return {std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)), true};
}

CommandTable::Registrar& CommandTable::Registrar::add(std::string name, CommandHandler handler,
                                                      PermissionCheck check) {
    // Assignment replaces an earlier entry, so registering the same name twice under one plugin
    // keeps the later handler. The wrapper drops the grants, which this handler shape does not
    // take.
    m_table.m_plugins[m_plugin][std::move(name)] =
        Entry{[handler = std::move(handler)](
                  Invoke& invoke, const std::vector<config::GrantEntry>&) { handler(invoke); },
              check};
    return *this;
}

CommandTable::Registrar& CommandTable::Registrar::add_granted(std::string name,
                                                              GrantedCommandHandler handler) {
    m_table.m_plugins[m_plugin][std::move(name)] =
        Entry{std::move(handler), PermissionCheck::applies};
    return *this;
}

CommandTable::Registrar& CommandTable::Registrar::add_sync(std::string name,
                                                           SyncCommandHandler handler,
                                                           PermissionCheck check) {
    m_table.m_plugins[m_plugin][std::move(name)] = Entry{
        [handler = std::move(handler)](Invoke& invoke, const std::vector<config::GrantEntry>&) {
            // The call is answered before the wrapper returns, so a handler of this shape returns
            // its result and leaves the resolver alone.
            auto answer = handler(invoke);
            answer ? invoke.resolver.resolve(std::move(*answer))
                   : invoke.resolver.reject(answer.error().message);
        },
        check};
    return *this;
}

CommandTable::Registrar& CommandTable::Registrar::add_async(std::string name,
                                                            AsyncCommandHandler handler) {
    m_table.m_plugins[m_plugin][std::move(name)] =
        Entry{[handler = std::move(handler)](Invoke& invoke,
                                             const std::vector<config::GrantEntry>& grants) {
                  // Success sends nothing to the page: the handler must have kept what it needs to
                  // answer later. An error is the whole answer, so work already started must not
                  // answer as well.
                  if (auto started = handler(invoke, grants); !started)
                      invoke.resolver.reject(started.error().message);
              },
              PermissionCheck::applies};
    return *this;
}

CommandTable::Registrar& CommandTable::Registrar::page_settings(PageSettingsHook hook) {
    m_table.m_page_settings.push_back(std::move(hook));
    return *this;
}

CommandTable::Registrar CommandTable::plugin(std::string name) {
    return Registrar(*this, std::move(name));
}

CommandTable::Registrar CommandTable::program() {
    return Registrar(*this, std::string());
}

const CommandTable::Entry* CommandTable::find(const CommandName& name) const {
    // A plugin named "" would otherwise reach the program's commands.
    if (name.is_plugin && name.plugin.empty())
        return nullptr;
    auto plugin = m_plugins.find(name.plugin);
    if (plugin == m_plugins.end())
        return nullptr;
    auto command = plugin->second.find(name.name);
    // The pointer refers to a map node, so later registrations under other names leave it valid;
    // registering the same name again changes the entry it points to.
    return command == plugin->second.end() ? nullptr : &command->second;
}

}  // namespace qm::bridge
