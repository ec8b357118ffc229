/*
 * Sorts the engine's navigation error statuses into the few causes a user can be told, as a
 * stateless lookup; on an empty result on_navigation_completed returns before it calls
 * on_load_failed.
 */
#include "shell/webview2/load_error.hpp"

namespace qm::shell::wv2 {

std::optional<LoadFailureCause> load_failure_cause(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
            return LoadFailureCause::secure_connection;
        case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
            return LoadFailureCause::offline;
        case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
            return LoadFailureCause::host_not_found;
        case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
        case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
        // Downloads and replaced navigations end with this status too; on_navigation_completed
        // drops those by the error page's navigation id before it asks here, and without that
        // check they would count as an unreachable server.
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
            return LoadFailureCause::unreachable;
        // OPERATION_CANCELED and UNKNOWN end here, as does any status not listed above, so an
        // unfamiliar one gives no cause rather than a wrong one.
        default:
            return std::nullopt;
    }
}

}  // namespace qm::shell::wv2
