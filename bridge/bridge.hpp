#pragma once
// The page bridge: the `shell` and `ipc` schemes, the message channel, the injected page
// scripts and the command table, attached to every web view the application creates.
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bridge/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"

namespace qm::bridge {

// Adds the bridge to an application before it runs, with `commands` (the plugins' and the
// program's) and the protocol's own: the page events, "plugin:resources|close" and the
// parked-payload fetch. Fails only when the system random source cannot provide the invoke key.
[[nodiscard]] Result<void> install(shell::AppBuilder& builder,
                                   std::shared_ptr<const config::BuiltinContext> context,
                                   CommandTable commands);

// The Access-Control-Allow-Origin value for a web view created on `start_url`.
[[nodiscard]] std::string webview_origin(shell::SchemeUrlForm form, const std::string& start_url);
// The origins that count as the shell's own ("shell://localhost", "http://shell.localhost", …).
[[nodiscard]] std::vector<std::string> local_origins(shell::SchemeUrlForm form);
[[nodiscard]] bool is_local_origin(const std::string& url, const std::vector<std::string>& local);

}  // namespace qm::bridge
