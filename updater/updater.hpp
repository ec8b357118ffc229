#pragma once
// The updater: check for a release, download and verify it, hand it to an installer. It has no
// window; the application supplies its clean-up and exit steps as hooks. Every call blocks
// on the network or the disk and belongs on a worker thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"
#include "updater/package.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

struct AvailableUpdate {
    std::string current_version;
    std::string version;
    std::optional<DateTime> date;
    std::optional<std::string> body;
    Json raw_json;
    Url download_url;
    std::string signature;
    std::string target;
    // The check's settings, carried to the download and the installer; a caller may replace
    // the headers.
    UpdaterSettings settings;
};

// The verified bytes of a package.
struct DownloadedPackage {
    PackageBytes bytes;
};

// (bytes in this chunk, content length when the server announced a usable one)
using ChunkCallback = std::function<void(size_t, std::optional<uint64_t>)>;
using FinishedCallback = std::function<void()>;

[[nodiscard]] Result<std::optional<AvailableUpdate>> check_for_update(
    const UpdaterSettings& settings, HttpClient& http);
[[nodiscard]] Result<DownloadedPackage> download_update(const AvailableUpdate& update,
                                                        HttpClient& http,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishedCallback& on_finished);
// Starts the installer, runs the before-exit hook, then the exit hook with status 0. Returns
// only on an error (or when the exit hook returns, as in tests).
[[nodiscard]] Result<void> install_update(const AvailableUpdate& update,
                                          const PackageBytes& package);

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
    [[nodiscard]] Result<void> install(const AvailableUpdate& update,
                                       const DownloadedPackage& package) const;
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

// The text that goes on the wire for a URL: what the parser left raw but HTTP forbids
// (spaces, controls, non-ASCII, quotes, angle brackets, braces) percent-encoded.
[[nodiscard]] std::string request_url(const Url& url);

}  // namespace qm::updater
