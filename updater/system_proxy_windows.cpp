/*
 * Finds the proxy for a URL in the current user's Windows settings through WinHTTP. Automatic
 * configuration, by script or discovery, is asked first; when it yields nothing, the fixed proxy
 * list is used unless the bypass list covers the host. Both routes end in the same choice by
 * scheme, and failures come out as no proxy.
 */
#include <windows.h>
// winhttp.h needs the types of windows.h first.
#include <winhttp.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "updater/system_proxy.hpp"

namespace qm::updater {
namespace {

std::string narrow(const wchar_t* text) {
    return text ? utf16_to_utf8(reinterpret_cast<const char16_t*>(text)) : std::string();
}

// WinHTTP allocates the strings it returns and leaves the caller to release them with GlobalFree.
// A holder must not be copied, or the same block would be freed twice.
struct GlobalText {
    LPWSTR text = nullptr;
    ~GlobalText() {
        if (text)
            GlobalFree(text);
    }
};

struct Internet {
    HINTERNET handle = nullptr;
    ~Internet() {
        if (handle)
            WinHttpCloseHandle(handle);
    }
};

// Asks the proxy auto-configuration (a script URL, or discovery) which proxy serves `url`.
std::optional<std::string> auto_proxy(const std::string& url, const std::string& config_url,
                                      bool detect, const std::string& scheme) {
    auto wide_url = utf8_to_utf16(url);
    auto wide_config = utf8_to_utf16(config_url);
    if (!wide_url || !wide_config)
        return std::nullopt;
    Internet session;
    session.handle = WinHttpOpen(L"shell-updater/2.10.1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.handle)
        return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!config_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        // The options hold only a pointer, so wide_config must outlive the lookup below.
        options.lpszAutoConfigUrl = reinterpret_cast<LPCWSTR>(wide_config->c_str());
    }
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.handle, reinterpret_cast<LPCWSTR>(wide_url->c_str()),
                               &options, &info)) {
        return std::nullopt;
    }
    // Both strings get an owner before the access type is checked, so the early return frees them
    // too.
    GlobalText proxy{info.lpszProxy};
    GlobalText bypass{info.lpszProxyBypass};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        return std::nullopt;
    return pick_proxy(narrow(proxy.text), scheme);
}

}  // namespace

std::optional<std::string> system_proxy_for(const std::string& url) {
    auto parsed = Url::parse(url);
    if (!parsed)
        return std::nullopt;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    GlobalText proxy{config.lpszProxy};
    GlobalText bypass{config.lpszProxyBypass};
    GlobalText script{config.lpszAutoConfigUrl};
    if (config.fAutoDetect || script.text) {
        if (auto found = auto_proxy(url, narrow(script.text), config.fAutoDetect, parsed->scheme))
            return found;
    }
    // The bypass list is applied to the fixed proxy only; one found by script or discovery has
    // already been returned.
    if (!proxy.text || proxy_bypassed(narrow(bypass.text), parsed->host))
        return std::nullopt;
    return pick_proxy(narrow(proxy.text), parsed->scheme);
}

}  // namespace qm::updater
