#pragma once
// What the fuzz targets share: the input as text, splitting it into fields, and a property check
// whose failure counts as a finding just like a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Up to `parts` fields separated by `separator`; the last field takes the rest, separators and
// all, so every byte of the input reaches some field.
inline std::vector<std::string_view> split(std::string_view text, char separator, size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        auto at = text.find(separator);
        if (at == std::string_view::npos)
            break;
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    out.push_back(text);
    return out;
}

// libFuzzer keeps the input of any run that aborts, so a broken property is saved and reported
// the same way as a memory fault. `detail` is printed escaped: it often holds control bytes.
inline void require(bool ok, std::string_view property, std::string_view detail = {}) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    if (!detail.empty()) {
        std::string shown;
        for (unsigned char c : detail) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                shown += static_cast<char>(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", c);
                shown += escape;
            }
        }
        std::fprintf(stderr, "  with: %s\n", shown.c_str());
    }
    std::abort();
}

}  // namespace qm::fuzz
