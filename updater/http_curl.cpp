// The HTTP client on libcurl: one easy handle per request, body streamed to the handler.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "base/url.hpp"
#include "updater/curl_api.hpp"
#include "updater/http.hpp"
#include "updater/system_proxy.hpp"

namespace qm::updater {
namespace {

struct EasyDeleter {
    const CurlApi* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct ListDeleter {
    const CurlApi* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A header line's name or value, without the line's end and the blanks around it.
std::string trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(trim_ows(text));
}

// A proxy address that carries a user of its own ("http://user:secret@proxy:3128").
bool names_user(const std::optional<std::string>& proxy) {
    if (!proxy)
        return false;
    auto url = Url::parse(*proxy);
    return url && !url->userinfo.empty();
}

// Failures of the link rather than of the server's or the certificate's word.
bool is_transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// One transfer's state, reached from libcurl's callbacks.
struct Transfer {
    const CurlApi* curl = nullptr;
    CURL* easy = nullptr;
    HttpHandler* handler = nullptr;
    HttpResponseHead head;
    bool head_delivered = false;
    bool stopped_by_handler = false;
    // The latest response head as far as it arrived: its status and whether its blank line
    // came, so that a body that breaks before its first byte still gets its head reported.
    int head_status = 0;
    bool head_complete = false;

    // A head that no other response follows: not informational, and not a redirect that
    // libcurl goes on to follow.
    bool has_final_head() const {
        if (!head_complete || head_status < 200)
            return false;
        return head_status >= 400 || head_status < 300 || !head.header("location");
    }

    bool deliver_head() {
        head_delivered = true;
        long code = 0;
        curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<int>(code);
        if (!handler->on_head(head)) {
            stopped_by_handler = true;
            return false;
        }
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::string_view line(data, size * count);
        // Every response (redirects, proxy CONNECT replies) starts a new head; only the last
        // one counts.
        if (line.starts_with("HTTP/")) {
            self->head.headers.clear();
            self->head_complete = false;
            self->head_status = 0;
            // "HTTP/1.1 200 OK", "HTTP/2 200"
            if (auto space = line.find(' '); space != std::string_view::npos) {
                auto code = line.substr(space + 1, 3);
                if (code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; })) {
                    self->head_status =
                        (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
                }
            }
        } else if (line == "\r\n" || line == "\n") {
            self->head_complete = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            self->head.headers.emplace_back(trim(line.substr(0, colon)),
                                            trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (!self->head_delivered && !self->deliver_head())
            return 0;
        if (!self->handler->on_data(std::span<const char>(data, size * count))) {
            self->stopped_by_handler = true;
            return 0;
        }
        return size * count;
    }
};

class CurlSession final : public HttpSession {
public:
    CurlSession(CurlLease curl, HttpClientConfig config)
        : m_curl(std::move(curl)), m_config(std::move(config)) {}

    Result<void> get(const std::string& url, const HeaderMap& headers,
                     HttpHandler& handler) override {
        const CurlApi& curl = *m_curl;
        EasyHandle easy(curl.easy_init(), EasyDeleter{&curl});
        if (!easy)
            return fail("error sending request for url (" + url + "): out of memory");
        CURL* h = easy.get();
        char error[CURL_ERROR_SIZE] = {};
        HeaderList list(nullptr, ListDeleter{&curl});
        for (const auto& [name, value] : headers) {
            // "Name;" is libcurl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl.slist_append(list.get(), line.c_str());
            if (next == nullptr)
                return fail("error sending request for url (" + url + "): out of memory");
            (void)list.release();
            list.reset(next);
        }
        Transfer transfer{&curl, h, &handler, {}, false, false};
        curl.easy_setopt(h, CURLOPT_URL, url.c_str());
        curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl.easy_setopt(h, CURLOPT_USERAGENT, m_config.user_agent.c_str());
        curl.easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        // A redirect is the server's word, or the word of whoever sits on the way: with https
        // only, no hop may leave it.
        const char* protocols = m_config.https_only ? "https" : "http,https";
        curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
        curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        // Fewer, larger chunks: the body goes to memory and the callbacks are per chunk.
        curl.easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, m_config.accept_invalid_certs ? 0L : 1L);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, m_config.accept_invalid_hostnames ? 0L : 2L);
#ifdef _WIN32
        // Trust what Windows trusts rather than a bundled list. A revocation server that cannot
        // be reached (a clinic firewall that inspects TLS often blocks them) does not fail the
        // update, as it fails no browser; a certificate reported revoked still does.
        curl.easy_setopt(h, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
        // libcurl loads the bundle it was built with and not the one OpenSSL's variable names;
        // honour the variable, so that the store is the one every other OpenSSL program uses.
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle)
            curl.easy_setopt(h, CURLOPT_CAINFO, bundle);
#endif
        if (m_config.timeout) {
            curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_config.timeout->count()));
        }
        if (m_config.connect_timeout) {
            curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(m_config.connect_timeout->count()));
        }
        if (m_config.low_speed_period.count() > 0) {
            curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                             static_cast<long>(std::max<uint64_t>(m_config.low_speed_bytes, 1)));
            curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(m_config.low_speed_period.count()));
        }
        std::string env_proxy;
        std::optional<std::string> system_proxy;
        if (m_config.proxy_bypass) {
            curl.easy_setopt(h, CURLOPT_PROXY, "");
        } else if (m_config.proxy) {
            curl.easy_setopt(h, CURLOPT_PROXY, m_config.proxy->c_str());
        } else if (url.starts_with("http:") && std::getenv("http_proxy") == nullptr) {
            // libcurl reads only the lower-case name for plain http; the upper-case one is a
            // standard name too. NO_PROXY still applies to it.
            if (const char* upper = std::getenv("HTTP_PROXY"); upper != nullptr && *upper) {
                env_proxy = upper;
                curl.easy_setopt(h, CURLOPT_PROXY, env_proxy.c_str());
            }
        }
        if (!m_config.proxy_bypass && !m_config.proxy && !proxy_variable_set(url)) {
            // No variable names a proxy: use the one the system is configured with, if any.
            system_proxy = system_proxy_for(url);
            if (system_proxy)
                curl.easy_setopt(h, CURLOPT_PROXY, system_proxy->c_str());
        }
        // A proxy that asks who is there gets the signed-in user, as the system's own programs
        // answer it (Negotiate or NTLM, through the system's security package), unless its
        // address names someone; clinics behind such a proxy would otherwise never update.
        curl.easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
        const std::optional<std::string>& chosen = m_config.proxy ? m_config.proxy : system_proxy;
        if (!m_config.proxy_bypass && chosen && !names_user(chosen))
            curl.easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
        // A proxy's reply to CONNECT is no response of the server's.
        curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

        CURLcode code = curl.easy_perform(h);
        if (transfer.stopped_by_handler)
            return {};
        if (code != CURLE_OK && !transfer.head_delivered && transfer.has_final_head()) {
            // The head arrived whole and the body broke before its first byte: the handler
            // learns the status as it would have with that byte. If it wanted no body, the
            // broken one is none of its business.
            if (!transfer.deliver_head())
                return {};
        }
        if (code != CURLE_OK && is_transient(code))
            handler.on_transient_failure();
        if (code != CURLE_OK) {
            std::string detail = error[0] != '\0' ? std::string(error) : curl.easy_strerror(code);
            if (code == CURLE_UNSUPPORTED_PROTOCOL && m_config.https_only)
                detail = "only https is allowed, and the way there left it (" + detail + ")";
            return fail("error sending request for url (" + url + "): " + detail);
        }
        if (!transfer.head_delivered)
            (void)transfer.deliver_head();
        return {};
    }

private:
    // Declared first, so that it ends last.
    CurlLease m_curl;
    HttpClientConfig m_config;
};

class CurlClient final : public HttpClient {
public:
    Result<std::unique_ptr<HttpSession>> build(const HttpClientConfig& config) override {
        auto curl = curl_api();
        if (!curl)
            return fail("builder error: " + curl.error().message);
        if (config.timeout) {
            if (auto ok = check_timeout(*config.timeout); !ok)
                return fail("builder error: " + ok.error().message);
        }
        if (config.proxy && !config.proxy_bypass) {
            auto url = Url::parse(*config.proxy);
            if (!url)
                return fail("builder error: " + url.error().message);
            static constexpr std::string_view schemes[] = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};
            bool known = false;
            for (auto scheme : schemes)
                known = known || url->scheme == scheme;
            if (!known)
                return fail("builder error: unknown proxy scheme `" + url->scheme + "`");
        }
        return std::unique_ptr<HttpSession>(
            std::make_unique<CurlSession>(std::move(*curl), config));
    }
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client() {
    return std::make_shared<CurlClient>();
}

}  // namespace qm::updater
