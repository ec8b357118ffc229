#include "shell/gtk/download_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::shell::gtk {
namespace {

// Room is left for " (1000)" and for the engine's ".wkdownload" beside the file, within the
// usual 255-byte limit of one name.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 32;
constexpr unsigned kMaxAlternatives = 1000;
// The engine writes into "<destination>.wkdownload" and moves it over the destination at the
// end; a name whose companion exists (another download under way) is not free either.
constexpr std::string_view kEngineSuffix = ".wkdownload";

// Where the extension starts ("archive.tar.gz" keeps ".tar.gz" together); npos without one.
// A numbered name keeps it whole, so the file's type never changes with its number.
size_t extension_start(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string_view::npos;
    if (auto tar = name.substr(0, dot); tar.size() > 4 && tar.ends_with(".tar"))
        return dot - 4;
    return dot;
}

// Cuts `text` to at most `bytes` without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    return text.substr(0, bytes);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    std::string name;
    name.reserve(suggested.size());
    for (char c : suggested) {
        auto byte = static_cast<unsigned char>(c);
        bool separator = c == '/' || c == '\\';
        name.push_back(separator || byte < 0x20 || byte == 0x7F ? '_' : c);
    }
    // Leading dots would hide the file (or name "." and ".."); trailing dots and spaces are
    // dropped as Windows does, so a name means the same on both systems.
    size_t first = name.find_first_not_of(". ");
    if (first == std::string::npos)
        return "download";
    name.erase(0, first);
    name.erase(name.find_last_not_of(". ") + 1);
    if (name.size() > kMaxNameBytes) {
        std::string_view view = name;
        size_t ext = extension_start(view);
        if (ext != std::string_view::npos && view.size() - ext > kMaxExtensionBytes)
            ext = std::string_view::npos;
        std::string_view extension = ext == std::string_view::npos ? "" : view.substr(ext);
        std::string_view stem = ext == std::string_view::npos ? view : view.substr(0, ext);
        name =
            std::string(cut_utf8(stem, kMaxNameBytes - extension.size())) + std::string(extension);
    }
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    size_t ext = extension_start(name);
    std::string_view stem = ext == std::string_view::npos ? name : name.substr(0, ext);
    std::string_view extension = ext == std::string_view::npos ? "" : name.substr(ext);
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

Result<std::string> reserve_download_file(const std::string& folder, std::string_view suggested) {
    std::string name = safe_download_name(suggested);
    for (unsigned n = 0; n <= kMaxAlternatives; ++n) {
        std::string path = folder + "/" + (n == 0 ? name : numbered_name(name, n));
        std::string companion = path + std::string(kEngineSuffix);
        if (access(companion.c_str(), F_OK) == 0)
            continue;
        // O_EXCL also refuses a symbolic link left at the name, dangling or not.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST)
            return fail("cannot create " + path + ": " + std::strerror(errno));
    }
    return fail("no free name for " + name + " in " + folder);
}

}  // namespace qm::shell::gtk
