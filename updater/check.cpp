#include "updater/check.hpp"

#include "updater/http.hpp"

namespace qm::updater {
namespace {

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

}  // namespace

Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings,
                                                        HttpClient& http) {
    // Headers, with a JSON Accept unless the caller chose one.
    HeaderMap headers = settings.headers;
    if (!headers.contains("accept"))
        headers["accept"] = "application/json";
    // The target named in URLs.
    std::string url_target = settings.target.value_or(settings.platform.os);
    std::string current = settings.current_version.str();
    std::string bundle_type(installer_kind_name(settings.platform.installer_kind));

    // Endpoints in order, until one answers with a manifest.
    std::optional<Error> last_error;
    std::optional<ReleaseManifest> manifest;
    Json raw;
    for (const auto& endpoint : settings.endpoints) {
        auto url = QM_TRY(Url::parse(expand_url_template(endpoint.str(), current, url_target,
                                                         settings.platform.arch, bundle_type)));
        // The manifest is small: a whole request that takes longer is a stalled one.
        HttpClientConfig config = http_config(settings);
        if (!config.timeout)
            config.timeout = settings.limits.manifest;
        auto session = QM_TRY(http.build(config));
        BodyCollector reply(settings.limits.manifest_bytes);
        auto sent = (session)->get(request_url(url), headers, reply);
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
    // The last endpoint's failure, when none gave a manifest.
    if (last_error)
        return std::unexpected(*last_error);
    if (!manifest)
        return fail("Could not fetch a valid release JSON from the remote");
    // The platform's entry is required even when the version would not apply.
    auto entry = QM_TRY(select_platform_entry(*manifest, settings.target, settings.platform));
    // Newer only, or any other version when the caller allows downgrades.
    auto order = compare(manifest->version, settings.current_version);
    bool applies = settings.version_rule == VersionRule::newer_only ? order > 0 : order != 0;
    if (!applies)
        return std::optional<AvailableUpdate>{};
    // A release that failed to start here is offered to nobody, the page included, until a
    // newer one comes.
    if (settings.hooks.refused && settings.hooks.refused(manifest->version.str()))
        return std::optional<AvailableUpdate>{};

    AvailableUpdate update;
    update.current_version = current;
    update.version = manifest->version.str();
    update.date = manifest->pub_date;
    update.body = manifest->notes;
    update.raw_json = std::move(raw);
    update.download_url = std::move(entry.url);
    update.signature = std::move(entry.signature);
    update.target = url_target;
    if (manifest->platforms && !settings.target)
        update.platform_key = entry.key;
    update.settings = settings;
    return std::optional<AvailableUpdate>(std::move(update));
}

}  // namespace qm::updater
