// What a failed main-frame load means to the user, from the engine's errors.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/load_error.hpp"

namespace {

using qm::shell::LoadFailureCause;
using qm::shell::gtk::load_failure_cause;
using qm::shell::gtk::NetworkState;
using qm::shell::gtk::TlsFailure;

// Each row gives an error, the network state and whether a certificate failure was already seen,
// with the cause expected from the three together. No cause means that there is no failure to
// explain to the user.
TEST(LoadError, CausesFromTheEnginesErrors) {
    struct Case {
        const char* what;
        GQuark domain;
        int code;
        NetworkState network;
        TlsFailure tls;
        std::optional<LoadFailureCause> cause;
    };
    const auto up = NetworkState::available;
    const auto down = NetworkState::unavailable;
    const auto no = TlsFailure::no;
    // With the network down, an unknown host name counts as offline, but a bad certificate stays a
    // matter of the secure connection. An earlier certificate failure decides the cause of an
    // otherwise general engine error. A cancelled load has no cause, even without a network.
    const std::vector<Case> cases{
        {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, up, no,
         LoadFailureCause::unreachable},
        {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, up, no, LoadFailureCause::unreachable},
        {"engine transport", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, up, no,
         LoadFailureCause::unreachable},
        {"no route", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, up, no, LoadFailureCause::offline},
        {"unknown name", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, up, no,
         LoadFailureCause::host_not_found},
        {"unknown name, no network", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, down, no,
         LoadFailureCause::offline},
        {"bad certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, up, no,
         LoadFailureCause::secure_connection},
        {"certificate reported before", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, up,
         TlsFailure::yes, LoadFailureCause::secure_connection},
        {"certificate, no network", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, down, no,
         LoadFailureCause::secure_connection},
        {"cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, up, no, std::nullopt},
        {"cancelled io", G_IO_ERROR, G_IO_ERROR_CANCELLED, down, no, std::nullopt},
        {"became a download", WEBKIT_POLICY_ERROR,
         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, up, no, std::nullopt},
        {"unknown scheme", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, up, no,
         std::nullopt},
    };
    for (const Case& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, c.what);
        // A non-fatal check, so that a mismatch still reaches the g_error_free below and the
        // remaining rows; the error stays owned by this loop.
        EXPECT_EQ(load_failure_cause(error, c.network, c.tls), c.cause) << c.what;
        g_error_free(error);
    }
    // No error at all gives no cause, so a null pointer is valid input.
    EXPECT_EQ(load_failure_cause(nullptr, up, no), std::nullopt);
}

}  // namespace
