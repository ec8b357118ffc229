#pragma once
// The proxy the operating system is configured with, for requests that no proxy variable
// covers. Clinics often sit behind one that is only set in the system's settings.
#include <optional>
#include <string>

namespace qm::updater {

// True when one of the standard proxy variables applies to `url`'s scheme.
[[nodiscard]] bool proxy_variable_set(const std::string& url);

// The system's proxy for `url` as "host:port" (or a URL), or none for a direct connection.
[[nodiscard]] std::optional<std::string> system_proxy_for(const std::string& url);

// Picks the entry for `scheme` from a Windows proxy list ("host:port", or
// "http=host:port;https=host:port", separated by ';' or spaces), or none.
[[nodiscard]] std::optional<std::string> pick_proxy(const std::string& list,
                                                    const std::string& scheme);

// Whether `host` is in a Windows bypass list ("<local>;*.example.com;10.*").
[[nodiscard]] bool proxy_bypassed(const std::string& bypass, const std::string& host);

}  // namespace qm::updater
