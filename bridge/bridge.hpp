#pragma once
// The page bridge: the `shell` and `ipc` schemes, the message channel, the injected page
// scripts and the window commands, attached to every web view the application creates.
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"

namespace qm::bridge {

// Adds the bridge to an application before it runs. Fails only when the system random source
// cannot provide the invoke key.
[[nodiscard]] Result<void> install(shell::AppBuilder& builder,
                                   std::shared_ptr<const config::BuiltinContext> context);

// The Access-Control-Allow-Origin value for a web view created on `start_url`.
[[nodiscard]] std::string webview_origin(const shell::Backend& backend,
                                         const std::string& start_url);
// The origins that count as the shell's own ("shell://localhost", "http://shell.localhost", …).
[[nodiscard]] std::vector<std::string> local_origins(const shell::Backend& backend);
[[nodiscard]] bool is_local_origin(const std::string& url, const std::vector<std::string>& local);

}  // namespace qm::bridge
