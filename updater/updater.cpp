/*
 * Builds an updater from settings, context and an HTTP client, then passes each step on to the
 * free functions that do the work. A check yields an update, a download turns it into a package,
 * and an install takes both. The object does not remember these results, so the caller carries
 * them from one step to the next.
 */
#include "updater/updater.hpp"

#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"

namespace qm::updater {

Result<Updater> Updater::create(const Json* settings, UpdaterContext context,
                                std::shared_ptr<HttpClient> http) {
    static const Json empty = Json::object();
    auto config = parse_updater_config(settings != nullptr ? *settings : empty);
    if (!config) {
        return fail("Error deserializing 'plugins.updater' within your configuration: " +
                    config.error().message);
    }
    if (!http)
        return fail("the updater needs an HTTP client");
    return Updater(std::move(*config), std::move(context), std::move(http));
}

Result<UpdaterSettings> Updater::settings(const CheckOptions& options) const {
    return build_settings(m_config, m_context, options);
}

Result<std::optional<AvailableUpdate>> Updater::check(const CheckOptions& options) const {
    // Built anew on each call, so options given to one check do not carry over to the next.
    auto built = QM_TRY(settings(options));
    return check_for_update(built, *m_http);
}

Result<DownloadedPackage> Updater::download(const AvailableUpdate& update,
                                            const ChunkCallback& on_chunk,
                                            const FinishedCallback& on_finished) const {
    return download_update(update, *m_http, on_chunk, on_finished);
}

Result<void> Updater::install(const AvailableUpdate& update, DownloadedPackage& package) const {
    return install_update(update, package);
}

Result<void> Updater::download_and_install(const AvailableUpdate& update,
                                           const ChunkCallback& on_chunk,
                                           const FinishedCallback& on_finished) const {
    // The package is local to this call; a caller that wants to retry a failed install with the
    // same package must run the two steps itself.
    auto package = QM_TRY(download(update, on_chunk, on_finished));
    return install(update, package);
}

}  // namespace qm::updater
