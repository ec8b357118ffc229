#pragma once
// The one table of page commands, keyed by plugin name: every plugin registers its command
// handlers here, and what its page script needs of each web view; the program registers its own
// commands (under no plugin name), and the bridge its protocol's (the page events, the
// parked-payload fetch and the closing of resources).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/invoke.hpp"
#include "bridge/scripts.hpp"
#include "config/permissions.hpp"
#include "shell/app.hpp"

namespace qm::config {
struct BuiltinContext;
}  // namespace qm::config

namespace qm::bridge {

// A command handler answers through invoke.resolver, now or later from any thread.
using CommandHandler = std::function<void(Invoke& invoke)>;
// A handler that also reads the grant entries that admitted the call (its scope).
using GrantedCommandHandler =
    std::function<void(Invoke& invoke, const std::vector<config::GrantEntry>& grants)>;
// A handler whose result is the answer: the table resolves the page with the value, or rejects
// it with the error's text.
using SyncCommandHandler = std::function<Result<Json>(Invoke& invoke)>;
// A handler that starts work which answers later through invoke.resolver; an error it returns
// before that is the page's rejection. The grants are those that admitted the call.
using AsyncCommandHandler =
    std::function<Result<void>(Invoke& invoke, const std::vector<config::GrantEntry>& grants)>;

// What every family of commands is registered with: `register_<family>(table, context)`.
struct CommandContext {
    // The program's built-in configuration; none in tests of a family that does not read it.
    std::shared_ptr<const config::BuiltinContext> builtin;
};

// What a plugin's page script is set up from in one web view: the running application and, by
// command, the origins whose pages the permission table lets call it there.
struct PageScope {
    const shell::AppHandle& app;
    std::function<std::vector<std::string>(const std::string& command)> permitted_origins;
};
// Fills a plugin's part of one web view's page script settings.
using PageSettingsHook = std::function<void(PageScriptSettings&, const PageScope&)>;

// Whether a call is checked against the permissions before it runs.
enum class PermissionCheck { applies, exempt };

// "plugin:<plugin>|<command>" or a program command's bare name.
struct CommandName {
    std::string plugin;  // empty for a program command
    std::string name;    // the command; empty when a plugin name has no "|"
    bool is_plugin = false;

    [[nodiscard]] static CommandName parse(std::string_view command);
};

class CommandTable {
public:
    // Registers under one plugin's name; chainable.
    class Registrar {
    public:
        Registrar& add(std::string name, CommandHandler handler,
                       PermissionCheck check = PermissionCheck::applies);
        Registrar& add_granted(std::string name, GrantedCommandHandler handler);
        Registrar& add_sync(std::string name, SyncCommandHandler handler,
                            PermissionCheck check = PermissionCheck::applies);
        Registrar& add_async(std::string name, AsyncCommandHandler handler);
        // The plugin's part of the page script settings, asked of every new web view.
        Registrar& page_settings(PageSettingsHook hook);

    private:
        friend class CommandTable;
        Registrar(CommandTable& table, std::string plugin)
            : m_table(table), m_plugin(std::move(plugin)) {}
        CommandTable& m_table;
        std::string m_plugin;
    };

    struct Entry {
        GrantedCommandHandler handler;
        PermissionCheck check = PermissionCheck::applies;
    };

    // The commands of plugin `name`, called as "plugin:<name>|<command>".
    [[nodiscard]] Registrar plugin(std::string name);
    // The program's own commands, called by their bare name.
    [[nodiscard]] Registrar program();

    // The entry for a call, or null when no plugin or program command of that name exists.
    [[nodiscard]] const Entry* find(const CommandName& name) const;

    // The plugins' page settings hooks, in the order they were registered.
    [[nodiscard]] const std::vector<PageSettingsHook>& page_settings() const {
        return m_page_settings;
    }

private:
    // Plugin name (empty: the program) to command name to entry.
    std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> m_plugins;
    std::vector<PageSettingsHook> m_page_settings;
};

}  // namespace qm::bridge
