#include "opener/reveal.hpp"

#include <filesystem>
#include <map>

#include "base/text.hpp"
#include "base/utf8_path.hpp"

namespace qm::opener {
namespace fs = std::filesystem;

namespace {
#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif
}  // namespace

bool is_network_or_device_path(std::string_view path) {
    auto slash = [&path](size_t i) {
        return i < path.size() && (path[i] == '\\' || path[i] == '/');
    };
    if (slash(0) && slash(1))
        return true;  // \\server\share, \\?\..., \\.\...
    return slash(0) && path.size() >= 4 && path[1] == '?' && path[2] == '?' && slash(3);
}

Result<void> reveal_items(const std::vector<std::string>& paths) {
    // 1. Nothing to show is done.
    if (paths.empty())
        return {};
    // 2. Absolute and existing, in the order given; 3. grouped by folder. std::filesystem
    //    makes a path absolute with GetFullPathNameW on Windows.
    std::map<std::string, std::vector<std::string>> folders;
    for (const auto& text : paths) {
        if (text.empty())
            return fail("cannot make an empty path absolute");
        if (text.find('\0') != std::string::npos)
            return fail(kNulRefusal);
        if (kWindowsPaths && is_network_or_device_path(text))
            return fail("network and device paths are not shown: " + text);
        std::error_code error;
        fs::path absolute = fs::absolute(path_from_utf8(text), error);
        if (error)
            return fail(error.message());
        if (!fs::exists(absolute, error))
            return fail("path doesn't exist");
        absolute = absolute.lexically_normal();
        if (!absolute.has_filename() && absolute != absolute.root_path())
            absolute = absolute.parent_path();
        if (absolute == absolute.root_path() || !absolute.has_parent_path())
            return fail("Path doesn't have a parent: " + text);
        folders[path_to_utf8(absolute.parent_path())].push_back(path_to_utf8(absolute));
    }
    // 4. One request to the file manager per folder.
    for (const auto& [folder, items] : folders) {
        if (auto shown = show_in_folder(folder, items); !shown)
            return shown;
    }
    return {};
}

}  // namespace qm::opener
