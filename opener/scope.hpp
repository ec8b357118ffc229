#pragma once
// Which URLs and paths the opener's page commands may hand to the system: allowed and denied
// entries from the permission data, each with a glob pattern and the program it may be opened
// with.
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qm::opener {

// Which program (`with`) a request may name.
struct ProgramPermission {
    enum class Kind { absent, any, none, named };
    Kind kind = Kind::absent;
    std::string name;

    // absent: the request names no program; any: whatever it names; none: nothing is admitted;
    // named: exactly that program.
    [[nodiscard]] bool admits(const std::optional<std::string>& program) const;
};

struct ScopeEntry {
    enum class Kind { url, path };
    Kind kind = Kind::url;
    std::string pattern;  // glob over the whole text, case-sensitive; '*' crosses '/'
    ProgramPermission app;
};

class OpenerScope {
public:
    // From the JSON entries of the permission data ({"url": …} or {"path": …}, with an optional
    // "app"); entries of another shape are skipped.
    void add_allowed(const Json& entry);
    void add_denied(const Json& entry);

    [[nodiscard]] bool admits_url(const std::string& url,
                                  const std::optional<std::string>& program) const;
    [[nodiscard]] bool admits_path(const std::string& path,
                                   const std::optional<std::string>& program) const;

private:
    [[nodiscard]] bool admits(ScopeEntry::Kind kind, const std::string& text,
                              const std::optional<std::string>& program) const;
    std::vector<ScopeEntry> m_allowed;
    std::vector<ScopeEntry> m_denied;
};

// "Not allowed to open url <url>" / "… path <path>", with " with <program>" when one is named.
[[nodiscard]] std::string url_refusal(const std::string& url,
                                      const std::optional<std::string>& program);
[[nodiscard]] std::string path_refusal(const std::string& path,
                                       const std::optional<std::string>& program);

}  // namespace qm::opener
