#pragma once
// Shared by the check and the download: what counts as success, and the text of a refusal.
#include <cstdint>
#include <string>

#include "updater/http.hpp"

namespace qm::updater {

[[nodiscard]] inline bool is_success(int status) {
    return status >= 200 && status <= 299;
}

[[nodiscard]] inline std::string larger_than(const char* what, uint64_t limit) {
    return std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace qm::updater
