/*
 * Decides from plain strings whether a proxy applies to a request; the only outside state it reads
 * is the environment. Proxy lists and bypass lists go through the same splitter, so both accept
 * semicolons and white space, and empty items vanish. The bypass test stops at the first entry
 * that covers the host, while the proxy choice prefers an entry for the scheme over a general one.
 */
#include "updater/system_proxy.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/text.hpp"

namespace qm::updater {
namespace {

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    std::string item;
    for (char c : list) {
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!item.empty())
                out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty())
        out.push_back(item);
    return out;
}

// '*' matches any run of characters, case-insensitively, as the system's bypass list does.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    // After a mismatch the search returns to the latest '*' and lets it take one character more.
    // For "*ab" against "aab", 'b' fails at the second 'a', so mark moves to 1 and matching
    // resumes there and succeeds.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() &&
                   ascii_lower(pattern.substr(p, 1)) == ascii_lower(text.substr(t, 1))) {
            ++p, ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool proxy_variable_set(const std::string& url) {
    if (set("all_proxy") || set("ALL_PROXY"))
        return true;
    if (url.starts_with("https:"))
        return set("https_proxy") || set("HTTPS_PROXY");
    return set("http_proxy") || set("HTTP_PROXY");
}

std::optional<std::string> pick_proxy(const std::string& list, const std::string& scheme) {
    std::optional<std::string> fallback;
    for (const auto& entry : split_list(list)) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            // The first general entry is only remembered, since a later one may name the scheme:
            // "a:1;https=b:2" gives b:2 for https and a:1 for http.
            if (!fallback)
                fallback = entry;
        } else if (iequals(entry.substr(0, eq), scheme) && eq + 1 < entry.size()) {
            return entry.substr(eq + 1);
        }
    }
    return fallback;
}

bool proxy_bypassed(const std::string& bypass, const std::string& host) {
    for (const auto& entry : split_list(bypass)) {
        if (entry == "<local>") {
            if (host.find('.') == std::string::npos)
                return true;
        } else if (wildcard_match(entry, host)) {
            return true;
        }
    }
    return false;
}

}  // namespace qm::updater
