#pragma once
// The four plugins of the program, registered in this order: opener, deep-link, updater, process.
// A plugin's page commands go into the bridge's command table; what the program asks of a
// plugin it reaches through the plugin's typed service.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace qm::app {

// Its page script (link interception) comes with the bridge's scripts, which know which
// origins may call the opener.
class OpenerPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "opener"; }
    // "plugin:opener|open_url", "open_path" and "reveal_item_in_dir"
    static void add_commands(bridge::CommandTable& table,
                             std::shared_ptr<const config::BuiltinContext> context);
};

// Keeps the deep link the program was started with. Its service is itself.
class DeepLinkPlugin : public shell::Plugin, public std::enable_shared_from_this<DeepLinkPlugin> {
public:
    // `settings`: the plugin's settings of the configuration record, if any.
    explicit DeepLinkPlugin(const Json* settings);
    [[nodiscard]] std::string name() const override { return "deep-link"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;
    // "plugin:deep-link|get_current"
    void add_commands(bridge::CommandTable& table);

    [[nodiscard]] std::optional<std::vector<std::string>> current() const;
    // Records the scheme for the current user so links of it start this program.
    [[nodiscard]] Result<void> register_scheme(const std::string& scheme) const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
    std::vector<std::string> m_schemes;
};

// The deep link of a command line (program path first), if it holds exactly one argument that is
// an absolute URL of one of `schemes`.
[[nodiscard]] std::optional<std::string> deep_link_from_args(
    const std::vector<std::string>& args, const std::vector<std::string>& schemes);
// Where an announced link sends the main window: the hosted sign-in callback with its query.
[[nodiscard]] std::optional<std::string> deep_link_target(const std::string& payload_json);

// Builds the updater from the configuration and offers it as the service updater::Updater; its
// page commands come later.
class UpdaterPlugin : public shell::Plugin {
public:
    explicit UpdaterPlugin(std::shared_ptr<const config::BuiltinContext> context)
        : m_context(std::move(context)) {}
    [[nodiscard]] std::string name() const override { return "updater"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;

private:
    std::shared_ptr<const config::BuiltinContext> m_context;
};

class ProcessPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "process"; }
    // "plugin:process|exit" and "plugin:process|restart"
    static void add_commands(bridge::CommandTable& table);
};

}  // namespace qm::app
