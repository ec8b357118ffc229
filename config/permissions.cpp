/*
 * Decides whether a command may run for a given window, webview and origin, using grant tables
 * read from JSON text. from_resolved turns that text into catalogues, allow and deny tables and
 * global scopes, compiling each non-local origin into a RemoteUrlPattern on the way.
 * resolve_access then works on the two command tables: deny entries come first, then the matching
 * allow entries are collected, with labels tested by glob_match and remote origins by scheme, host
 * and port. The catalogues serve lookups and play no part in that decision.
 */
#include "config/permissions.hpp"

namespace qm::config {
namespace {

// An absent list stays none, which callers can tell from a present but empty one. A value of the
// wrong type throws, and from_resolved turns that into an error.
Result<PermissionScope> parse_scope(const Json& j) {
    PermissionScope scope;
    if (j.contains("allow"))
        scope.allow = j.at("allow").get<std::vector<Json>>();
    if (j.contains("deny"))
        scope.deny = j.at("deny").get<std::vector<Json>>();
    return scope;
}

Result<std::vector<GrantEntry>> parse_entries(const Json& list) {
    std::vector<GrantEntry> entries;
    for (const Json& e : list) {
        GrantEntry entry;
        const auto origin = e.at("origin").get<std::string>();
        if (origin != "local") {
            auto pattern = QM_TRY(RemoteUrlPattern::compile(origin));
            entry.remote = std::move(pattern);
        }
        entry.window_patterns = e.at("windows").get<std::vector<std::string>>();
        entry.webview_patterns = e.at("webviews").get<std::vector<std::string>>();
        if (e.contains("scope"))
            entry.scope_id = e.at("scope").get<uint64_t>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// An empty list matches nothing, so an entry can leave its window or webview patterns empty and
// rely on the other list.
bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& p : patterns) {
        if (glob_match(p, label))
            return true;
    }
    return false;
}

}  // namespace

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

Result<RemoteUrlPattern> RemoteUrlPattern::compile(std::string_view source) {
    auto url = Url::parse(source);
    if (!url || !url->has_authority || url->host.empty()) {
        return fail("invalid remote origin pattern: " + std::string(source));
    }
    // Only origins are granted; a path or query would suggest a narrower grant than we check.
    if ((!url->path.empty() && url->path != "/") || (url->query && !url->query->empty()) ||
        (url->fragment && !url->fragment->empty()) || !url->userinfo.empty()) {
        return fail("remote origin pattern must be an origin: " + std::string(source));
    }
    RemoteUrlPattern pattern;
    pattern.m_source = std::string(source);
    pattern.m_scheme = url->scheme;
    pattern.m_host = url->host;
    pattern.m_port = url->effective_port();
    return pattern;
}

bool RemoteUrlPattern::matches(const Url& url) const {
    // The document's origin decides: userinfo, path, query and fragment play no part.
    return url.has_authority && url.scheme == m_scheme && url.host == m_host &&
           url.effective_port() == m_port;
}

// On a mismatch, goes back to the latest '*' and lets it swallow one more character. With "a*c"
// and "abcc", the first 'c' uses up the pattern while one character is left, so the star grows to
// "bc" and the last 'c' completes the match. Earlier stars need no retry, since the latest one can
// absorb whatever they could.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star_p = std::string_view::npos, star_t = 0;
    auto single = [&](size_t& pi, char c) -> std::optional<bool> {
        // Returns whether pattern item at pi matches c and advances pi past it; none when the
        // item is malformed.
        char pc = pattern[pi];
        if (pc == '?') {
            ++pi;
            return true;
        }
        if (pc == '\\' && pi + 1 < pattern.size()) {
            pi += 2;
            return pattern[pi - 1] == c;
        }
        if (pc == '[') {
            size_t i = pi + 1;
            bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
            if (negate)
                ++i;
            bool hit = false;
            size_t first = i;
            // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
            while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
                // A '-' just before the closing ']' is literal: "[a-]" matches 'a' or '-', while
                // "[a-c]" is a range and takes 'b'.
                if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                    if (pattern[i] <= c && c <= pattern[i + 2])
                        hit = true;
                    i += 3;
                } else {
                    if (pattern[i] == c)
                        hit = true;
                    ++i;
                }
            }
            // No closing ']' was found; the caller then rejects the whole match without trying a
            // '*' again.
            if (i >= pattern.size())
                return std::nullopt;
            pi = i + 1;
            return hit != negate;
        }
        ++pi;
        return pc == c;
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (p < pattern.size()) {
            // single() moves its index even when the item does not match, so it works on a copy
            // and p advances only on a hit.
            size_t next = p;
            auto hit = single(next, text[t]);
            if (!hit)
                return false;
            if (*hit) {
                p = next;
                ++t;
                continue;
            }
        }
        if (star_p == std::string_view::npos)
            return false;
        p = star_p;
        t = ++star_t;
    }
    // The text is used up, so only stars, which can match nothing, may remain: "main*" matches
    // "main".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Result<PermissionAuthority> PermissionAuthority::from_resolved(std::string_view table) {
    PermissionAuthority authority;
    // Missing keys and wrong types throw from the JSON library; the catch below turns them into a
    // failed result, so a partly filled authority is not returned.
    try {
        Json j = Json::parse(table);
        for (const auto& [name, c] : j.at("catalogues").items()) {
            PermissionCatalogue catalogue;
            catalogue.name = name;
            catalogue.default_set = c.at("default").get<std::vector<std::string>>();
            for (const auto& [id, p] : c.at("permissions").items()) {
                Permission permission;
                permission.identifier = id;
                permission.allowed_commands = p.at("allow").get<std::vector<std::string>>();
                permission.denied_commands = p.at("deny").get<std::vector<std::string>>();
                if (p.contains("scope")) {
                    auto scope = QM_TRY(parse_scope(p.at("scope")));
                    permission.scope = std::move(scope);
                }
                catalogue.permissions.emplace(id, std::move(permission));
            }
            authority.m_catalogues.emplace(name, std::move(catalogue));
        }
        for (const char* which : {"allowed", "denied"}) {
            auto& target =
                std::string_view(which) == "allowed" ? authority.m_allowed : authority.m_denied;
            // Each row is an array of command name and entry list. emplace keeps the first row for
            // a command, so a later row with the same name has no effect.
            for (const Json& row : j.at(which)) {
                auto entries = QM_TRY(parse_entries(row.at(1)));
                target.emplace(row.at(0).get<std::string>(), std::move(entries));
            }
        }
        for (const auto& [plugin, s] : j.at("global_scopes").items()) {
            auto scope = QM_TRY(parse_scope(s));
            authority.m_global_scopes.emplace(plugin, std::move(scope));
        }
    } catch (const std::exception& e) {
        return fail(std::string("malformed permission table: ") + e.what());
    }
    return authority;
}

Result<std::vector<GrantEntry>> PermissionAuthority::resolve_access(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin) const {
    std::optional<Url> remote_url;
    if (origin.kind == CallOrigin::Kind::remote) {
        // An unparsable URL matches no remote pattern; it is still remote, never local.
        if (auto parsed = Url::parse(origin.url))
            remote_url = std::move(*parsed);
    }
    // An entry applies when its origin fits and either label does: windows ["main"] with no
    // webview patterns covers each webview in window main. remote_url is tested before it is
    // dereferenced, since it stays none for a URL that did not parse.
    auto matches = [&](const GrantEntry& entry) {
        bool origin_ok = entry.is_local() ? origin.kind == CallOrigin::Kind::local
                                          : origin.kind == CallOrigin::Kind::remote && remote_url &&
                                                entry.remote->matches(*remote_url);
        return origin_ok && (any_glob(entry.webview_patterns, webview_label) ||
                             any_glob(entry.window_patterns, window_label));
    };
    // 1. A command that a matching deny entry names is refused whatever the allow table says.
    if (auto denied = m_denied.find(std::string(command)); denied != m_denied.end()) {
        // A deny entry counts only when its origin and labels match, so one for the local origin
        // leaves remote calls to the allow table.
        for (const auto& entry : denied->second) {
            if (matches(entry))
                return fail(refusal_text(command));
        }
    }
    // 2-4. Otherwise the matching allow entries, in table order.
    auto it = m_allowed.find(std::string(command));
    if (it == m_allowed.end())
        return fail(refusal_text(command));
    std::vector<GrantEntry> out;
    for (const auto& entry : it->second) {
        if (matches(entry))
            out.push_back(entry);
    }
    // A successful result therefore holds at least one entry.
    if (out.empty())
        return fail(refusal_text(command));
    return out;
}

// The pointer refers into the authority's own map and must not outlive it; null means the table
// has no global scope for the plugin.
const PermissionScope* PermissionAuthority::global_scope(const std::string& plugin) const {
    auto it = m_global_scopes.find(plugin);
    return it == m_global_scopes.end() ? nullptr : &it->second;
}

const PermissionCatalogue* PermissionAuthority::catalogue(const std::string& name) const {
    auto it = m_catalogues.find(name);
    return it == m_catalogues.end() ? nullptr : &it->second;
}

const Permission* PermissionAuthority::permission(const std::string& catalogue,
                                                  const std::string& identifier) const {
    // this-> is needed because the parameter catalogue hides the method of that name.
    const PermissionCatalogue* c = this->catalogue(catalogue);
    if (!c)
        return nullptr;
    auto it = c->permissions.find(identifier);
    return it == c->permissions.end() ? nullptr : &it->second;
}

Result<PermissionAuthority> make_permission_authority() {
    return PermissionAuthority::from_resolved(resolved_permission_table());
}

}  // namespace qm::config
