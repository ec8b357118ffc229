#pragma once
// The four plugins of the program, registered in this order: opener, deep-link, updater, process.
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace qm::app {

class OpenerPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "opener"; }
};

// Keeps the deep link the program was started with.
class DeepLinkPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "deep-link"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;
    bool handle(shell::Invoke& invoke) override;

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

// Holds the updater built from the configuration; its page commands come later.
class UpdaterPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "updater"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;
    [[nodiscard]] std::shared_ptr<const updater::Updater> updater() const { return m_updater; }

private:
    std::shared_ptr<const updater::Updater> m_updater;
};

class ProcessPlugin : public shell::Plugin {
public:
    [[nodiscard]] std::string name() const override { return "process"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override {
        m_app = app;
        return {};
    }
    bool handle(shell::Invoke& invoke) override;

private:
    shell::AppHandle m_app;
};

}  // namespace qm::app
