// The libcurl entry points the HTTP client calls, reached through one table. On Linux the table
// is filled when the first request is built, not when the program starts: libcurl and what it
// brings along (TLS, LDAP, SSH and SASL libraries and their initialisers) add tens of
// milliseconds before the window can even be created, for update checks that run later and
// beside the loop. On Windows libcurl is linked in statically and the table holds its own
// functions.
#pragma once

#include <curl/curl.h>

#include "base/result.hpp"

namespace qm::updater {

struct CurlApi {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Found and globally initialised once, on first use, from any thread; the same answer after.
Result<const CurlApi*> curl_api();

}  // namespace qm::updater
