#pragma once
// Fetching a package into memory and proving it genuine.
#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/http.hpp"

namespace qm::updater {

[[nodiscard]] Result<DownloadedPackage> download_update(const AvailableUpdate& update,
                                                        HttpClient& http,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishedCallback& on_finished);

}  // namespace qm::updater
