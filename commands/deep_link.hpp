#pragma once
// The deep-link plugin: keeps the deep link the program was started with, answers
// "plugin:deep-link|get_current", and records the program's URL scheme with the system.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/commands.hpp"
#include "shell/app.hpp"

namespace qm::commands {

// Its service is itself.
class DeepLinkPlugin : public shell::Plugin, public std::enable_shared_from_this<DeepLinkPlugin> {
public:
    // `settings`: the plugin's settings of the configuration record, if any.
    explicit DeepLinkPlugin(const Json* settings);
    [[nodiscard]] std::string name() const override { return "deep-link"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;

    [[nodiscard]] std::optional<std::vector<std::string>> current() const;
    // Emits "deep-link://new-url" with the link the program was started with, if any. For the
    // start-up hook, once the program's listener is there to hear it: at initialisation no
    // listener exists yet, and the link would reach no one.
    void announce_start_link(const shell::AppHandle& app) const;
    // Records the scheme for the current user so links of it start this program.
    [[nodiscard]] Result<void> register_scheme(const std::string& scheme) const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
    std::vector<std::string> m_schemes;
};

// "plugin:deep-link|get_current", answered by the application's deep-link service.
void register_deep_link(bridge::CommandTable& table, const bridge::CommandContext& context);

// The deep link of a command line (program path first), if it holds exactly one argument that is
// an absolute URL of one of `schemes`.
[[nodiscard]] std::optional<std::string> deep_link_from_args(
    const std::vector<std::string>& args, const std::vector<std::string>& schemes);
// Where an announced link sends the main window: the hosted sign-in callback with its query.
[[nodiscard]] std::optional<std::string> deep_link_target(const std::string& payload_json);

}  // namespace qm::commands
