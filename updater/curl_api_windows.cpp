#include <memory>
#include <mutex>

#include "updater/curl_api.hpp"

namespace qm::updater {

Result<CurlLease> curl_api() {
    // Names without an argument list: the functions themselves, not curl.h's checking macros.
    // Linked in, the library is never unloaded: every lease is the same table.
    static const auto api = std::make_shared<const CurlApi>(
        CurlApi{curl_easy_init, curl_easy_setopt, curl_easy_perform, curl_easy_getinfo,
                curl_easy_cleanup, curl_easy_strerror, curl_slist_append, curl_slist_free_all});
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!ok)
        return fail("libcurl could not be initialised");
    return api;
}

}  // namespace qm::updater
