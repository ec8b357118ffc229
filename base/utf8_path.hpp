// Paths as UTF-8 text, the form pages, manifests and logs carry them in, on both systems
// (std::filesystem's native text is UTF-16 on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace qm
