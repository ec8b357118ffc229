#pragma once
// What a failed main-frame load means to the user, read from the engine's error.
#include <glib.h>

#include <optional>

#include "shell/navigation_hooks.hpp"

namespace qm::shell::gtk {

enum class NetworkState { available, unavailable };
enum class TlsFailure { no, yes };

// None when the failure is not the connection's: the load was cancelled or replaced, became a
// download, was refused by policy, or named a scheme nobody serves. `tls` says whether the
// engine reported a TLS failure for this load before the error itself.
[[nodiscard]] std::optional<LoadFailureCause> load_failure_cause(const GError* error,
                                                                 NetworkState network,
                                                                 TlsFailure tls);

}  // namespace qm::shell::gtk
