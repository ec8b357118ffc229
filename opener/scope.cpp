#include "opener/scope.hpp"

#include <algorithm>

#include "config/permissions.hpp"

namespace qm::opener {
namespace {

std::optional<ScopeEntry> read_entry(const Json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    ScopeEntry out;
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
        out.kind = ScopeEntry::Kind::url;
        out.pattern = url->get<std::string>();
    } else if (auto path = entry.find("path"); path != entry.end() && path->is_string()) {
        out.kind = ScopeEntry::Kind::path;
        out.pattern = path->get<std::string>();
    } else {
        return std::nullopt;
    }
    if (auto app = entry.find("app"); app != entry.end() && !app->is_null()) {
        if (app->is_boolean()) {
            out.app.kind =
                app->get<bool>() ? ProgramPermission::Kind::any : ProgramPermission::Kind::none;
        } else if (app->is_string()) {
            out.app.kind = ProgramPermission::Kind::named;
            out.app.name = app->get<std::string>();
        } else {
            // A permission of a shape we do not know admits nothing.
            out.app.kind = ProgramPermission::Kind::none;
        }
    }
    return out;
}

std::string with_program(std::string text, const std::optional<std::string>& program) {
    if (program)
        text += " with " + *program;
    return text;
}

}  // namespace

bool ProgramPermission::admits(const std::optional<std::string>& program) const {
    switch (kind) {
        case Kind::absent:
            return !program.has_value();
        case Kind::any:
            return true;
        case Kind::none:
            return false;
        case Kind::named:
            return program && *program == name;
    }
    return false;
}

void OpenerScope::add_allowed(const Json& entry) {
    if (auto e = read_entry(entry))
        m_allowed.push_back(std::move(*e));
}

void OpenerScope::add_denied(const Json& entry) {
    if (auto e = read_entry(entry))
        m_denied.push_back(std::move(*e));
}

bool OpenerScope::admits(ScopeEntry::Kind kind, const std::string& text,
                         const std::optional<std::string>& program) const {
    // A denied pattern refuses whatever program is named; an allowed entry admits when both its
    // pattern and its program permission do.
    auto pattern_matches = [&](const ScopeEntry& e) {
        return e.kind == kind && config::glob_match(e.pattern, text);
    };
    if (std::any_of(m_denied.begin(), m_denied.end(), pattern_matches))
        return false;
    return std::any_of(m_allowed.begin(), m_allowed.end(), [&](const ScopeEntry& e) {
        return pattern_matches(e) && e.app.admits(program);
    });
}

bool OpenerScope::admits_url(const std::string& url,
                             const std::optional<std::string>& program) const {
    return admits(ScopeEntry::Kind::url, url, program);
}

bool OpenerScope::admits_path(const std::string& path,
                              const std::optional<std::string>& program) const {
    return admits(ScopeEntry::Kind::path, path, program);
}

std::string url_refusal(const std::string& url, const std::optional<std::string>& program) {
    return with_program("Not allowed to open url " + url, program);
}

std::string path_refusal(const std::string& path, const std::optional<std::string>& program) {
    return with_program("Not allowed to open path " + path, program);
}

}  // namespace qm::opener
