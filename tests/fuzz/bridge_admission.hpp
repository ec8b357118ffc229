#pragma once
// The steps a page call passes before its command runs, in the bridge's order: the invoke key,
// the calling document's origin, the command name and the permission check against this
// build's table. Whatever the request, a remote page may only ever reach the window commands
// of the hosted-application grant, from one of the configured remote origins, in window "main".
#include <algorithm>

#include "bridge/bridge.hpp"
#include "bridge/protocol.hpp"
#include "bridge/replies.hpp"
#include "build_settings.hpp"
#include "config/permissions.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace qm::fuzz {

// The key the seed inputs carry; a real run's key is random.
inline constexpr std::string_view kInvokeKey = "fuzzInvokeKey0123456";

inline const config::PermissionAuthority& authority() {
    static const config::PermissionAuthority table = [] {
        auto made = config::make_permission_authority();
        require(made.has_value(), "this build's permission table loads");
        return std::move(*made);
    }();
    return table;
}

inline std::vector<std::string> remote_origins() {
    std::vector<std::string> out;
    for (auto origin : split(build::remote_origins, ';', 16))
        out.emplace_back(origin);
    return out;
}

inline void admit(const bridge::BridgeRequest& request) {
    // Both platforms' forms of the shell's own origins.
    static const std::vector<std::string> local = {
        "shell://localhost",       "ipc://localhost",      "http://shell.localhost",
        "https://shell.localhost", "http://ipc.localhost", "https://ipc.localhost"};
    static const std::vector<std::string> remote = remote_origins();

    if (!bridge::keys_equal(request.invoke_key, kInvokeKey))
        return;
    bool is_local = bridge::is_local_origin(request.origin_url, local);
    auto origin =
        is_local ? config::CallOrigin::local() : config::CallOrigin::remote(request.origin_url);
    for (const char* label : {"main", "other"}) {
        auto access = authority().resolve_access(request.command, label, label, origin);
        if (!access || is_local)
            continue;
        auto url = Url::parse(request.origin_url);
        require(url && std::find(remote.begin(), remote.end(), url->origin()) != remote.end(),
                "a remote call is admitted only from a configured remote origin",
                request.origin_url);
        require(std::string_view(label) == "main", "a remote call is admitted only in main",
                request.command);
        require(request.command.starts_with("plugin:window|"),
                "a remote page reaches only window commands", request.command);
    }
}

}  // namespace qm::fuzz
