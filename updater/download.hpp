#pragma once
// Fetching a package to disk, resuming a broken transfer where the server can, and proving
// the package genuine.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/http.hpp"

namespace qm::updater {

[[nodiscard]] Result<DownloadedPackage> download_update(const AvailableUpdate& update,
                                                        HttpClient& http,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishedCallback& on_finished);

// Checks a finished package against the update's signature and the built-in key, and that
// the signed release is the one offered; gives the release the signature names.
[[nodiscard]] Result<ReleaseIdentity> verify_package(const AvailableUpdate& update,
                                                     const PackageFile& file);

// The first byte of a 206 reply's Content-Range ("bytes 100-299/300" gives 100).
[[nodiscard]] std::optional<uint64_t> content_range_start(std::string_view value);

}  // namespace qm::updater
