// The libcurl entry points the HTTP client calls, reached through one table. On Linux the table
// is filled when a request is built, not when the program starts: libcurl and what it brings
// along (TLS, LDAP, SSH and SASL libraries and their initialisers) add tens of milliseconds
// before the window can even be created, for update checks that run later and beside the loop.
// They also hold several MiB of the process's memory, for an update check that runs once at
// start, so the library is unloaded again when the last lease on it ends. On Windows libcurl is
// linked in statically and the table holds its own functions.
#pragma once

#include <curl/curl.h>

#include <memory>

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

// A hold on libcurl: the table's functions may be called while a lease on it is alive. Every
// handle and list made through it must be gone before the lease ends.
using CurlLease = std::shared_ptr<const CurlApi>;

// Loads and globally initialises libcurl, or joins the lease already out; from any thread.
Result<CurlLease> curl_api();

}  // namespace qm::updater
