#pragma once
// The updater plugin: builds the updater service from the configuration, and its page commands
// check, download, install and download_and_install. The update a check finds and the bytes a
// download verifies stay in the calling web view's resource table between calls, named by
// resource id.
#include <functional>
#include <memory>
#include <string>

#include "bridge/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace qm::commands {

// Builds the updater from the configuration and offers it as the service updater::Updater.
class UpdaterPlugin : public shell::Plugin {
public:
    // `refused`: whether a release failed to start here; the checks of the page and of the
    // program offer none that is.
    explicit UpdaterPlugin(std::shared_ptr<const config::BuiltinContext> context,
                           std::function<bool(const std::string&)> refused = {})
        : m_context(std::move(context)), m_refused(std::move(refused)) {}
    [[nodiscard]] std::string name() const override { return "updater"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;

private:
    std::shared_ptr<const config::BuiltinContext> m_context;
    std::function<bool(const std::string&)> m_refused;
};

// "plugin:updater|<command>" for the four commands; each runs on its own task of the async
// runtime against the application's updater service.
void register_updater(bridge::CommandTable& table, const bridge::CommandContext& context);

// The page's view of an update, its keys in the order pages are told of them: rid,
// currentVersion, version, date, body, rawJson; or "Failed to format date".
[[nodiscard]] Result<bridge::OrderedJson> update_record(shell::ResourceId rid,
                                                        const updater::AvailableUpdate& update);

}  // namespace qm::commands
