#pragma once
// The updater's public face: check for a release, download and verify it, hand it to an
// installer. The jobs live in check, download and install, behind this front; callers include
// this header, and the job's own header only for what the front does not offer. It has no window;
// the application supplies its clean-up and exit steps as hooks. Every call blocks on the network
// or the disk and belongs on a worker thread.
#include <memory>
#include <optional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/http.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

class Updater {
public:
    // Reads the plugin settings (absent settings count as an empty object); an endpoint that
    // is not https, with insecure transport off, fails here.
    [[nodiscard]] static Result<Updater> create(
        const Json* settings, UpdaterContext context,
        std::shared_ptr<HttpClient> http = make_curl_http_client());

    // Fresh settings for one check.
    [[nodiscard]] Result<UpdaterSettings> settings(const CheckOptions& options = {}) const;
    [[nodiscard]] Result<std::optional<AvailableUpdate>> check(
        const CheckOptions& options = {}) const;
    [[nodiscard]] Result<DownloadedPackage> download(const AvailableUpdate& update,
                                                     const ChunkCallback& on_chunk,
                                                     const FinishedCallback& on_finished) const;
    // A started installer takes the package's folder over; after an error the package keeps it.
    [[nodiscard]] Result<void> install(const AvailableUpdate& update,
                                       DownloadedPackage& package) const;
    [[nodiscard]] Result<void> download_and_install(const AvailableUpdate& update,
                                                    const ChunkCallback& on_chunk,
                                                    const FinishedCallback& on_finished) const;

    [[nodiscard]] const UpdaterConfig& config() const { return m_config; }

private:
    Updater(UpdaterConfig config, UpdaterContext context, std::shared_ptr<HttpClient> http)
        : m_config(std::move(config)), m_context(std::move(context)), m_http(std::move(http)) {}

    UpdaterConfig m_config;
    UpdaterContext m_context;
    std::shared_ptr<HttpClient> m_http;
};

}  // namespace qm::updater
