#pragma once
// The permission authority: which page may run which command, decided by the calling page's
// origin and the label of its window. The table is resolved when the program is built.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"

namespace qm::config {

struct PermissionScope {
    std::optional<std::vector<Json>> allow;
    std::optional<std::vector<Json>> deny;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    PermissionScope scope;
};

struct PermissionCatalogue {
    std::string name;
    std::vector<std::string> default_set;  // identifiers, or references into other catalogues
    std::map<std::string, Permission> permissions;
};

// An origin pattern fixing scheme, host and port; any path, query and fragment match.
class RemoteUrlPattern {
public:
    [[nodiscard]] static Result<RemoteUrlPattern> compile(std::string_view source);
    [[nodiscard]] bool matches(const Url& url) const;
    [[nodiscard]] const std::string& source() const { return m_source; }

private:
    std::string m_source;
    std::string m_scheme;
    std::string m_host;
    uint16_t m_port = 0;
};

// Glob on the whole label: '*' any run, '?' one character, '[…]' a set, '\' escapes.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

struct GrantEntry {
    std::optional<RemoteUrlPattern> remote;  // none: the local origin
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<uint64_t> scope_id;

    [[nodiscard]] bool is_local() const { return !remote.has_value(); }
};

// Where a call comes from: the shell's own pages, or a remote page with its URL.
struct CallOrigin {
    enum class Kind { local, remote };
    Kind kind = Kind::local;
    std::string url;

    static CallOrigin local() { return {Kind::local, {}}; }
    static CallOrigin remote(std::string url) { return {Kind::remote, std::move(url)}; }
};

// "Command <name> not allowed by ACL"
[[nodiscard]] std::string refusal_text(std::string_view command);

class PermissionAuthority {
public:
    // From the table the build resolved (JSON text); fails on a malformed table.
    [[nodiscard]] static Result<PermissionAuthority> from_resolved(std::string_view table);

    // The matching entries in table order, or the refusal text.
    [[nodiscard]] Result<std::vector<GrantEntry>> resolve_access(std::string_view command,
                                                                 std::string_view window_label,
                                                                 std::string_view webview_label,
                                                                 const CallOrigin& origin) const;
    [[nodiscard]] const PermissionScope* global_scope(const std::string& plugin) const;
    [[nodiscard]] const PermissionCatalogue* catalogue(const std::string& name) const;
    [[nodiscard]] const Permission* permission(const std::string& catalogue,
                                               const std::string& identifier) const;
    [[nodiscard]] const std::map<std::string, PermissionCatalogue>& catalogues() const {
        return m_catalogues;
    }
    [[nodiscard]] const std::map<std::string, std::vector<GrantEntry>>& allowed_commands() const {
        return m_allowed;
    }
    [[nodiscard]] const std::map<std::string, std::vector<GrantEntry>>& denied_commands() const {
        return m_denied;
    }
    [[nodiscard]] const std::map<uint64_t, PermissionScope>& command_scopes() const {
        return m_command_scopes;
    }

private:
    std::map<std::string, PermissionCatalogue> m_catalogues;
    std::map<std::string, std::vector<GrantEntry>> m_allowed;
    std::map<std::string, std::vector<GrantEntry>> m_denied;
    std::map<uint64_t, PermissionScope> m_command_scopes;
    std::map<std::string, PermissionScope> m_global_scopes;
};

// The resolved table of this build (generated from tools/permissions/ and the remote origins).
[[nodiscard]] std::string_view resolved_permission_table();
[[nodiscard]] Result<PermissionAuthority> make_permission_authority();

}  // namespace qm::config
