#pragma once
// Asking the endpoints for a release and deciding whether it applies.
#include <optional>

#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/http.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

[[nodiscard]] Result<std::optional<AvailableUpdate>> check_for_update(
    const UpdaterSettings& settings, HttpClient& http);

}  // namespace qm::updater
