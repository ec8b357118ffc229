#include "updater/system_proxy.hpp"

namespace qm::updater {

std::optional<std::string> system_proxy_for(const std::string&) {
    // Linux desktops publish their proxy through the standard variables, which libcurl reads.
    return std::nullopt;
}

}  // namespace qm::updater
