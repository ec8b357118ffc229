#pragma once
// Registers a program as the handler of its URL scheme for the current user.
#include <string>

#include "base/result.hpp"

namespace qm::os {

// Writes the per-user entries that make links of `scheme` start `executable` with the link as
// its one argument. Stops at the first failure.
[[nodiscard]] Result<void> register_url_scheme(const std::string& scheme,
                                               const std::string& identifier,
                                               const std::string& executable);

// The executable path as the entries name it: without the extended-length prefix "\\?\" when the
// rest is a plain drive-letter path.
[[nodiscard]] std::string without_extended_prefix(const std::string& path);

}  // namespace qm::os
