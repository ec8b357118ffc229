#include <dlfcn.h>

#include <mutex>
#include <string>

#include "updater/curl_api.hpp"

namespace qm::updater {
namespace {

struct Loaded {
    CurlApi api{};
    std::string error;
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

Loaded load() {
    Loaded out;
    // The library's ABI name, which every libcurl 7.16 and later keeps; it stays loaded for
    // the life of the program.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        out.error = std::string("libcurl could not be loaded: ") + (why ? why : "not found");
        return out;
    }
    CurlApi& a = out.api;
    CURLcode (*global_init)(long) = nullptr;
    bool found = find(library, "curl_global_init", global_init, out.error) &&
                 find(library, "curl_easy_init", a.easy_init, out.error) &&
                 find(library, "curl_easy_setopt", a.easy_setopt, out.error) &&
                 find(library, "curl_easy_perform", a.easy_perform, out.error) &&
                 find(library, "curl_easy_getinfo", a.easy_getinfo, out.error) &&
                 find(library, "curl_easy_cleanup", a.easy_cleanup, out.error) &&
                 find(library, "curl_easy_strerror", a.easy_strerror, out.error) &&
                 find(library, "curl_slist_append", a.slist_append, out.error) &&
                 find(library, "curl_slist_free_all", a.slist_free_all, out.error);
    if (found && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        out.error = "libcurl could not be initialised";
    return out;
}

}  // namespace

Result<const CurlApi*> curl_api() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.error.empty())
        return fail(loaded.error);
    return &loaded.api;
}

}  // namespace qm::updater
