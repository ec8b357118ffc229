#pragma once
#include "shell/app.hpp"

namespace qm::bridge {

// "plugin:window|…": the window operations pages may ask for.
class WindowPlugin : public shell::Plugin {
public:
    explicit WindowPlugin(shell::WeakAppHandle app = {}) : m_app(std::move(app)) {}
    [[nodiscard]] std::string name() const override { return "window"; }
    [[nodiscard]] Result<void> initialize(shell::AppHandle& app) override;
    bool handle(shell::Invoke& invoke) override;

private:
    shell::WeakAppHandle m_app;
};

}  // namespace qm::bridge
