#include "updater/download.hpp"

#include "updater/limits.hpp"
#include "updater/minisign.hpp"

namespace qm::updater {
namespace {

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

}  // namespace

Result<DownloadedPackage> download_update(const AvailableUpdate& update, HttpClient& http,
                                          const ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished) {
    // 1-2.
    const UpdaterSettings& settings = update.settings;
    HeaderMap headers = settings.headers;
    if (!headers.contains("accept"))
        headers["accept"] = "application/octet-stream";
    // The manifest that names the address is not signed: whoever could change it must not also
    // be able to make the package come over plain http.
    if (settings.https_only && update.download_url.scheme != "https")
        return fail(std::string(kInsecurePackageMessage) + ": " + update.download_url.str());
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
    auto comment = QM_TRY(verify_signature(receiver.m_bytes, update.signature, settings.pubkey,
                                           digest ? &*digest : nullptr));
    // The signature proves who made the bytes; the release they are is proven only by the
    // signed comment, never by the manifest that offered them.
    auto identity = QM_TRY(
        check_release_identity(comment, ExpectedRelease{settings.product_name, update.version,
                                                        settings.platform, update.platform_key}));
    return DownloadedPackage{std::move(receiver.m_bytes), std::move(identity)};
}

}  // namespace qm::updater
