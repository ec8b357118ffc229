#include "shell/gtk/load_error.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace qm::shell::gtk {

std::optional<LoadFailureCause> load_failure_cause(const GError* error, NetworkState network,
                                                   TlsFailure tls) {
    if (!error)
        return std::nullopt;
    // 1. Failures of the load itself, not of the connection: nothing to recover.
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR)
        return std::nullopt;
    if (error->domain == WEBKIT_NETWORK_ERROR &&
        (error->code == WEBKIT_NETWORK_ERROR_CANCELLED ||
         error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
         error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST))
        return std::nullopt;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return std::nullopt;
    // 2. A certificate or handshake failure is named as such whatever else is true: the user
    //    must not read it as a passing outage.
    if (tls == TlsFailure::yes || error->domain == G_TLS_ERROR)
        return LoadFailureCause::secure_connection;
    // 3. Without a network every other failure has the same cause.
    if (network == NetworkState::unavailable)
        return LoadFailureCause::offline;
    if (error->domain == G_RESOLVER_ERROR)
        return LoadFailureCause::host_not_found;
    if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_NETWORK_UNREACHABLE ||
                                        error->code == G_IO_ERROR_HOST_UNREACHABLE))
        return LoadFailureCause::offline;
    return LoadFailureCause::unreachable;
}

}  // namespace qm::shell::gtk
