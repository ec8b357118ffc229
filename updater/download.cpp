#include "updater/download.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "updater/http.hpp"
#include "updater/minisign.hpp"

namespace qm::updater {
namespace {

// What a transfer must keep between its attempts to go on from where it stopped.
struct Resumption {
    // The first full reply's strong ETag, or its Last-Modified: If-Range sends it back, so a
    // server whose package changed meanwhile answers with the whole new one instead of a part.
    std::optional<std::string> validator;
    // The content length the chunk callback reports, the same for every chunk.
    std::optional<uint64_t> content_length;
};

std::optional<std::string> validator_of(const HttpResponseHead& head) {
    if (auto etag = head.header("etag"); etag && !etag->empty() && !etag->starts_with("W/"))
        return std::string(*etag);
    if (auto modified = head.header("last-modified"); modified && !modified->empty())
        return std::string(*modified);
    return std::nullopt;
}

// One reply, written to the package file as it arrives.
class PackageReceiver final : public HttpHandler {
public:
    PackageReceiver(PackageFile& file, Resumption& resumption, const ChunkCallback& on_chunk,
                    uint64_t limit, uint64_t asked_from)
        : m_file(file),
          m_resumption(resumption),
          m_on_chunk(on_chunk),
          m_limit(limit),
          m_asked_from(asked_from) {}

    bool on_head(const HttpResponseHead& head) override {
        m_status = head.status;
        if (m_asked_from > 0) {
            // A part must start exactly where the file ends and be of the same package; a
            // server that cannot give it (416 and the like) is asked for the whole one again.
            if (head.status != 206) {
                if (!is_success(head.status)) {
                    m_start_over = true;
                    return false;
                }
            } else {
                auto start = head.header("content-range").and_then(content_range_start);
                auto validator = validator_of(head);
                if (start != m_asked_from || (validator && validator != m_resumption.validator)) {
                    m_start_over = true;
                    return false;
                }
                auto length = head.header("content-length").and_then(parse_content_length);
                if (length && *length > m_limit - m_asked_from) {
                    m_too_large = true;
                    return false;
                }
                return true;
            }
            // The whole package again, from its first byte.
            if (auto restarted = m_file.restart(); !restarted) {
                m_write_error = restarted.error();
                return false;
            }
        }
        if (!is_success(head.status))
            return false;
        m_resumption.validator = validator_of(head);
        m_resumption.content_length = head.header("content-length").and_then(parse_content_length);
        if (m_resumption.content_length && *m_resumption.content_length > m_limit) {
            m_too_large = true;
            return false;
        }
        return true;
    }

    bool on_data(std::span<const char> chunk) override {
        if (chunk.size() > m_limit - m_file.size()) {
            m_too_large = true;
            return false;
        }
        std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(chunk.data()),
                                             chunk.size());
        if (m_on_chunk)
            m_on_chunk(bytes.size(), m_resumption.content_length);
        m_received += bytes.size();
        if (auto written = m_file.append(bytes); !written) {
            m_write_error = written.error();
            return false;
        }
        return true;
    }

    void on_transient_failure() override { m_transient = true; }

    PackageFile& m_file;
    Resumption& m_resumption;
    const ChunkCallback& m_on_chunk;
    uint64_t m_limit;
    uint64_t m_asked_from;
    int m_status = 0;
    bool m_too_large = false;
    bool m_start_over = false;
    bool m_transient = false;
    uint64_t m_received = 0;
    std::optional<Error> m_write_error;
};

}  // namespace

std::optional<uint64_t> content_range_start(std::string_view value) {
    // "bytes <first>-<last>/<complete or *>"
    if (!value.starts_with("bytes "))
        return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0 || value[0] < '0' || value[0] > '9')
        return std::nullopt;
    return parse_content_length(value.substr(0, dash));
}

Result<DownloadedPackage> download_update(const AvailableUpdate& update, HttpClient& http,
                                          const ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished) {
    // The caller's headers, asking for bytes unless the caller chose another Accept.
    const UpdaterSettings& settings = update.settings;
    HeaderMap headers = settings.headers;
    if (!headers.contains("accept"))
        headers["accept"] = "application/octet-stream";
    // The manifest that names the address is not signed: whoever could change it must not also
    // be able to make the package come over plain http.
    if (settings.https_only && update.download_url.scheme != "https")
        return fail(std::string(kInsecurePackageMessage) + ": " + update.download_url.str());
    auto session = QM_TRY(http.build(http_config(settings)));

    std::filesystem::path temp_root = settings.temp_root;
    if (temp_root.empty()) {
        std::error_code ec;
        temp_root = std::filesystem::temp_directory_path(ec);
        if (ec)
            return fail(ec.message());
    }
    // The package goes straight into the folder its installer will run from; any failure
    // takes the folder with it.
    auto file = QM_TRY(PackageFile::create(temp_root, settings.product_name, update.version));

    // A transfer that the link breaks is tried again after a pause, from where it broke when
    // the server can give the rest of the same package, else from the start. A refusal (a
    // certificate, a redirect to http) would only be met again.
    const std::string url = request_url(update.download_url);
    Resumption resumption;
    unsigned retries = settings.limits.package_retries;
    unsigned resumes = settings.limits.package_resumes;
    auto pause = settings.limits.retry_pause;
    const uint64_t forward =
        std::max<uint64_t>(settings.limits.low_speed_bytes *
                               static_cast<uint64_t>(settings.limits.low_speed_period.count()),
                           1);
    int status = 0;
    for (;;) {
        HeaderMap request = headers;
        uint64_t from = file.size();
        if (from > 0 && !resumption.validator)
            QM_TRY(file.restart());
        if (from > 0 && resumption.validator) {
            request["range"] = "bytes=" + std::to_string(from) + "-";
            request["if-range"] = *resumption.validator;
        } else {
            from = 0;
        }
        PackageReceiver receiver(file, resumption, on_chunk, settings.limits.package_bytes, from);
        auto sent = (session)->get(url, request, receiver);
        if (receiver.m_write_error)
            return std::unexpected(*receiver.m_write_error);
        if (receiver.m_too_large)
            return fail(larger_than("the update package", settings.limits.package_bytes));
        if (receiver.m_start_over) {
            // Asked for again in full at once: the link is fine, the part was not.
            QM_TRY(file.restart());
            resumption = {};
            continue;
        }
        if (!sent) {
            if (!receiver.m_transient)
                return std::unexpected(sent.error());
            // The link carried the package forward a moment ago (at least what the low-speed
            // bound asks of one period; a drip of bytes does not count): go on at once. Other
            // tries wait, longer each time, for the link to come back.
            if (receiver.m_received >= forward && resumes > 0) {
                --resumes;
                continue;
            }
            if (retries == 0)
                return std::unexpected(sent.error());
            --retries;
            std::this_thread::sleep_for(pause);
            pause *= 2;
            continue;
        }
        status = receiver.m_status;
        break;
    }
    // Only a 2xx reply carries the package.
    if (!is_success(status)) {
        return fail("Download request failed with status: " + std::to_string(status) + " " +
                    std::string(reason_phrase(status)));
    }
    // The transfer is over before the bytes are proven: the page sees "Finished" first.
    if (on_finished)
        on_finished();
    // Read back through the handle the installer will be started from.
    QM_TRY(file.finish());
    auto identity = QM_TRY(verify_package(update, file));
    return DownloadedPackage{std::move(file), std::move(identity)};
}

Result<ReleaseIdentity> verify_package(const AvailableUpdate& update, const PackageFile& file) {
    const UpdaterSettings& settings = update.settings;
    auto comment = QM_TRY(verify_signature(file, update.signature, settings.pubkey));
    // The signature proves who made the bytes; the release they are is proven only by the
    // signed comment, never by the manifest that offered them.
    return check_release_identity(comment, ExpectedRelease{settings.product_name, update.version,
                                                           settings.platform, update.platform_key});
}

}  // namespace qm::updater
