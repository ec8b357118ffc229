#include "updater/updater.hpp"

#include <filesystem>

#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/os.hpp"

namespace qm::updater {
namespace {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// An announced length beyond `limit`: no need to wait for the bytes.
bool announces_more_than(const HttpResponseHead& head, uint64_t limit) {
    auto value = head.header("content-length");
    auto length = value ? parse_content_length(*value) : std::nullopt;
    return length && *length > limit;
}

// Collects a check's reply; bodies of statuses the check does not read are not fetched.
class BodyCollector final : public HttpHandler {
public:
    explicit BodyCollector(uint64_t limit) : m_limit(limit) {}

    bool on_head(const HttpResponseHead& head) override {
        m_status = head.status;
        m_saw_head = true;
        if (!is_success(head.status) || head.status == 204)
            return false;
        m_too_large = announces_more_than(head, m_limit);
        return !m_too_large;
    }
    bool on_data(std::span<const char> chunk) override {
        if (chunk.size() > m_limit - m_body.size()) {
            m_too_large = true;
            return false;
        }
        m_body.append(chunk.data(), chunk.size());
        return true;
    }

    uint64_t m_limit;
    int m_status = 0;
    bool m_saw_head = false;
    bool m_too_large = false;
    std::string m_body;
};

class PackageReceiver final : public HttpHandler {
public:
    PackageReceiver(const ChunkCallback& on_chunk, Blake2b512* hasher, uint64_t limit)
        : m_on_chunk(on_chunk), m_hasher(hasher), m_limit(limit) {}

    bool on_head(const HttpResponseHead& head) override {
        m_status = head.status;
        if (!is_success(head.status))
            return false;
        if (auto value = head.header("content-length"))
            m_content_length = parse_content_length(*value);
        if (m_content_length && *m_content_length > m_limit) {
            m_too_large = true;
            return false;
        }
        if (m_content_length)
            m_bytes.expect_total(*m_content_length);
        return true;
    }
    bool on_data(std::span<const char> chunk) override {
        if (chunk.size() > m_limit - m_bytes.size()) {
            m_too_large = true;
            return false;
        }
        std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(chunk.data()),
                                             chunk.size());
        if (m_on_chunk)
            m_on_chunk(bytes.size(), m_content_length);
        // Hashing here, while the chunk is still in cache, spares verification a second pass.
        if (m_hasher != nullptr)
            m_hasher->update(bytes);
        if (!m_bytes.append(bytes)) {
            m_out_of_memory = true;
            return false;
        }
        return true;
    }

    const ChunkCallback& m_on_chunk;
    Blake2b512* m_hasher;
    uint64_t m_limit;
    int m_status = 0;
    std::optional<uint64_t> m_content_length;
    PackageBytes m_bytes;
    bool m_out_of_memory = false;
    bool m_too_large = false;
};

std::string larger_than(const char* what, uint64_t limit) {
    return std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string request_url(const Url& url) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : url.str()) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings,
                                                        HttpClient& http) {
    // 1. Headers, with a JSON Accept unless the caller chose one.
    HeaderMap headers = settings.headers;
    if (!headers.contains("accept"))
        headers["accept"] = "application/json";
    // 2. The target named in URLs.
    std::string url_target = settings.target.value_or(settings.platform.os);
    std::string current = settings.current_version.str();
    std::string bundle_type(installer_kind_name(settings.platform.installer_kind));

    // 3. Endpoints in order.
    std::optional<Error> last_error;
    std::optional<ReleaseManifest> manifest;
    Json raw;
    for (const auto& endpoint : settings.endpoints) {
        auto url = Url::parse(expand_url_template(endpoint.str(), current, url_target,
                                                  settings.platform.arch, bundle_type));
        if (!url)
            return std::unexpected(url.error());
        auto session = http.build(http_config(settings));
        if (!session)
            return std::unexpected(session.error());
        BodyCollector reply(settings.limits.manifest_bytes);
        auto sent = (*session)->get(request_url(*url), headers, reply);
        if (!sent) {
            // A body that breaks off after a success status is not a reason to ask elsewhere.
            if (reply.m_saw_head && is_success(reply.m_status))
                return std::unexpected(sent.error());
            last_error = sent.error();
            continue;
        }
        if (reply.m_status == 204)
            return std::optional<AvailableUpdate>{};
        if (!is_success(reply.m_status))
            continue;
        if (reply.m_too_large)
            return fail(larger_than("the update response", settings.limits.manifest_bytes));
        auto decoded = parse_json(reply.m_body);
        if (!decoded)
            return fail("error decoding response body: " + decoded.error().message);
        Json value = std::move(*decoded);
        auto parsed = parse_release_manifest(value);
        if (!parsed) {
            last_error = parsed.error();
            continue;
        }
        last_error.reset();
        manifest = std::move(*parsed);
        raw = std::move(value);
        break;
    }
    // 4.
    if (last_error)
        return std::unexpected(*last_error);
    if (!manifest)
        return fail("Could not fetch a valid release JSON from the remote");
    // 6. The entry is required even when the version would not apply.
    auto entry = select_platform_entry(*manifest, settings.target, settings.platform);
    if (!entry)
        return std::unexpected(entry.error());
    // 5, 7.
    auto order = compare(manifest->version, settings.current_version);
    bool applies = settings.version_rule == VersionRule::newer_only ? order > 0 : order != 0;
    if (!applies)
        return std::optional<AvailableUpdate>{};

    AvailableUpdate update;
    update.current_version = current;
    update.version = manifest->version.str();
    update.date = manifest->pub_date;
    update.body = manifest->notes;
    update.raw_json = std::move(raw);
    update.download_url = std::move(entry->url);
    update.signature = std::move(entry->signature);
    update.target = url_target;
    update.settings = settings;
    return std::optional<AvailableUpdate>(std::move(update));
}

Result<DownloadedPackage> download_update(const AvailableUpdate& update, HttpClient& http,
                                          const ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished) {
    // 1-2.
    const UpdaterSettings& settings = update.settings;
    HeaderMap headers = settings.headers;
    if (!headers.contains("accept"))
        headers["accept"] = "application/octet-stream";
    auto session = http.build(http_config(settings));
    if (!session)
        return std::unexpected(session.error());

    std::optional<Blake2b512> hasher;
    if (peek_signature_algorithm(update.signature) == SignatureAlgorithm::prehashed)
        hasher.emplace();
    PackageReceiver receiver(on_chunk, hasher ? &*hasher : nullptr, settings.limits.package_bytes);
    // 3, 5, 6.
    auto sent = (*session)->get(request_url(update.download_url), headers, receiver);
    if (!sent)
        return std::unexpected(sent.error());
    if (receiver.m_out_of_memory)
        return fail("out of memory while receiving the update package");
    if (receiver.m_too_large)
        return fail(larger_than("the update package", settings.limits.package_bytes));
    // 4.
    if (!is_success(receiver.m_status)) {
        return fail("Download request failed with status: " + std::to_string(receiver.m_status) +
                    " " + std::string(reason_phrase(receiver.m_status)));
    }
    // 7.
    if (on_finished)
        on_finished();
    // 8.
    std::optional<Blake2bDigest> digest;
    if (hasher)
        digest = hasher->finish();
    auto verified = verify_signature(receiver.m_bytes, update.signature, settings.pubkey,
                                     digest ? &*digest : nullptr);
    if (!verified)
        return std::unexpected(verified.error());
    return DownloadedPackage{std::move(receiver.m_bytes)};
}

Result<void> install_update(const AvailableUpdate& update, const PackageBytes& package) {
    std::error_code ec;
    auto temp_root = std::filesystem::temp_directory_path(ec);
    if (ec)
        return fail(ec.message());
    const UpdaterSettings& settings = update.settings;
    InstallRequest request{settings.product_name, update.version, settings.windows,
                           settings.launch_args};
    auto launch = prepare_installer(request, package, temp_root);
    if (!launch)
        return std::unexpected(launch.error());
    if (settings.hooks.before_exit)
        settings.hooks.before_exit();
    // Whether the installer started is not examined: the process ends either way and the
    // installer, if it runs, takes over.
    (void)launch_installer(launch->program, launch->args);
    if (settings.hooks.exit_process)
        settings.hooks.exit_process(0);
    return {};
}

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
    auto built = settings(options);
    if (!built)
        return std::unexpected(built.error());
    return check_for_update(*built, *m_http);
}

Result<DownloadedPackage> Updater::download(const AvailableUpdate& update,
                                            const ChunkCallback& on_chunk,
                                            const FinishedCallback& on_finished) const {
    return download_update(update, *m_http, on_chunk, on_finished);
}

Result<void> Updater::install(const AvailableUpdate& update,
                              const DownloadedPackage& package) const {
    return install_update(update, package.bytes);
}

Result<void> Updater::download_and_install(const AvailableUpdate& update,
                                           const ChunkCallback& on_chunk,
                                           const FinishedCallback& on_finished) const {
    auto package = download(update, on_chunk, on_finished);
    if (!package)
        return std::unexpected(package.error());
    return install(update, *package);
}

}  // namespace qm::updater
