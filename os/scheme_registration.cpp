/*
 * Drops the extended-length prefix only before a drive path: `\\?\C:\a` becomes `C:\a`, while
 * `\\?\UNC\host` comes back unchanged.
 */
#include <cctype>

#include "os/scheme_registration.hpp"

namespace qm::os {

std::string without_extended_prefix(const std::string& path) {
    const std::string prefix = "\\\\?\\";
    if (path.size() >= prefix.size() + 3 && path.compare(0, prefix.size(), prefix) == 0 &&
        std::isalpha(static_cast<unsigned char>(path[4])) && path[5] == ':' && path[6] == '\\') {
        return path.substr(prefix.size());
    }
    return path;
}

}  // namespace qm::os
