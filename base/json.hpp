#pragma once
// nlohmann::json keeps object keys in a std::map, so objects serialise with sorted keys,
// which is what the plugin settings and every reply rely on.
#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::json;
}
