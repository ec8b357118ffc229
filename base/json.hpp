#pragma once
// nlohmann::json keeps object keys in a std::map, so objects serialise with sorted keys,
// which is what the plugin settings and every reply rely on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace qm {
using Json = nlohmann::json;

// Copying, comparing, serialising and destroying a JSON value recurse once per level, so text
// from a page or the network is refused past this depth before it becomes a value. Real
// arguments and manifests nest a handful of levels.
inline constexpr size_t kMaxJsonDepth = 128;

// "JSON nested deeper than <max_depth> levels"
[[nodiscard]] std::string json_depth_error(size_t max_depth = kMaxJsonDepth);

// Parses outside text: the parser's message for malformed text, the depth text for text nested
// deeper than `max_depth` arrays and objects.
[[nodiscard]] Result<Json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Like parse_json, but text that is only too deep still gives its shallow part (every value
// past the limit left out) and sets `depth_error`, so that a caller can still read the fields
// it needs to answer.
[[nodiscard]] Result<Json> parse_json_shallow(std::string_view text, size_t max_depth,
                                              std::optional<std::string>& depth_error);

// Compact JSON text of any value: invalid UTF-8 in strings becomes U+FFFD instead of throwing.
[[nodiscard]] std::string json_text(const Json& value);
}  // namespace qm
