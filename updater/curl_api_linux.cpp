#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "updater/curl_api.hpp"

namespace qm::updater {
namespace {

// One load of the library: its handle, its table and how to let it go.
struct Library {
    void* handle = nullptr;
    CurlApi api{};
    void (*global_cleanup)() = nullptr;
    // Before 7.87 libcurl left a resolver thread that had timed out running in its own code
    // after the handle's clean-up; such a library is never unloaded.
    bool unloadable = false;
};

template <typename F>
bool find(void* library, const char* name, F& slot, std::string& error) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        error = std::string("libcurl has no ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

std::mutex g_mutex;
std::weak_ptr<const CurlApi> g_lease;

void release(Library* library) {
    std::lock_guard lock(g_mutex);
    // libcurl counts its global initialisations, and the loader its loads: a lease taken
    // while this one was ending holds its own of both.
    library->global_cleanup();
    if (library->unloadable)
        dlclose(library->handle);
    delete library;
}

Result<CurlLease> load() {
    // The library's ABI name, which every libcurl 7.16 and later keeps.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(std::string("libcurl could not be loaded: ") + (why ? why : "not found"));
    }
    auto library = std::make_unique<Library>();
    library->handle = handle;
    CurlApi& a = library->api;
    std::string error;
    CURLcode (*global_init)(long) = nullptr;
    curl_version_info_data* (*version_info)(CURLversion) = nullptr;
    bool found = find(handle, "curl_global_init", global_init, error) &&
                 find(handle, "curl_global_cleanup", library->global_cleanup, error) &&
                 find(handle, "curl_version_info", version_info, error) &&
                 find(handle, "curl_easy_init", a.easy_init, error) &&
                 find(handle, "curl_easy_setopt", a.easy_setopt, error) &&
                 find(handle, "curl_easy_perform", a.easy_perform, error) &&
                 find(handle, "curl_easy_getinfo", a.easy_getinfo, error) &&
                 find(handle, "curl_easy_cleanup", a.easy_cleanup, error) &&
                 find(handle, "curl_easy_strerror", a.easy_strerror, error) &&
                 find(handle, "curl_slist_append", a.slist_append, error) &&
                 find(handle, "curl_slist_free_all", a.slist_free_all, error);
    if (!found) {
        dlclose(handle);
        return fail(error);
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(handle);
        return fail("libcurl could not be initialised");
    }
    const curl_version_info_data* version = version_info(CURLVERSION_NOW);
    library->unloadable = version != nullptr && version->version_num >= 0x075700;
    Library* held = library.release();
    return CurlLease(&held->api, [held](const CurlApi*) { release(held); });
}

}  // namespace

Result<CurlLease> curl_api() {
    std::lock_guard lock(g_mutex);
    if (auto lease = g_lease.lock())
        return lease;
    auto lease = load();
    if (lease)
        g_lease = *lease;
    return lease;
}

}  // namespace qm::updater
