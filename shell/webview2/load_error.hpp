#pragma once
// What a failed navigation means to the user, read from the engine's error status.
#include <optional>

#include "shell/navigation_hooks.hpp"
#include "shell/webview2/sdk.hpp"

namespace qm::shell::wv2 {

// What a failed navigation means to the user; none when it is not the connection's failure
// (cancelled or replaced, a redirect refused, credentials asked for).
[[nodiscard]] std::optional<LoadFailureCause> load_failure_cause(
    COREWEBVIEW2_WEB_ERROR_STATUS status);

}  // namespace qm::shell::wv2
