/*
 * Resolves a folder number from environment variables, the user's user-dirs.dirs file or the
 * location of the running executable. The lookups build on each other: user_dir finds its file
 * through xdg, and under extends whatever folder it is given. A folder that cannot be determined
 * travels up as nullopt instead of an empty path. No step checks that the folder exists, so a
 * returned path may still have to be created.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "os/user_folders.hpp"

namespace qm::os {
namespace {

// An empty variable counts as unset, which also lets xdg read the first character without a length
// check.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home() {
    return env("HOME");
}

// $<name>, else $HOME/<fallback>. The XDG variables must be absolute to count.
std::optional<std::string> xdg(const char* name, const char* fallback) {
    // A relative value is passed over, not reported: XDG_CACHE_HOME=cache gives $HOME/.cache.
    if (auto value = env(name); value && value->front() == '/')
        return value;
    auto h = home();
    return h ? std::optional(*h + "/" + fallback) : std::nullopt;
}

// The user's named folders from user-dirs.dirs: XDG_<KEY>_DIR="$HOME/…".
std::optional<std::string> user_dir(const char* key) {
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    auto h = home();
    if (!config || !h)
        return std::nullopt;
    // A file that cannot be opened yields no lines, so the loop is skipped and the result is
    // nullopt.
    std::ifstream file(*config + "/user-dirs.dirs");
    std::string line;
    std::string prefix = std::string("XDG_") + key + "_DIR=\"";
    while (std::getline(file, line)) {
        // The prefix test must come first: it rules out empty lines, on which back() would be
        // undefined.
        if (!line.starts_with(prefix) || line.back() != '"')
            continue;
        // Takes the text between the quotes. With a home of /home/u, XDG_MUSIC_DIR="$HOME/Music"
        // gives $HOME/Music here and /home/u/Music after the replacement below.
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME"))
            value = *h + value.substr(5);
        // The home folder itself stands for a folder the user turned off.
        if (value.empty() || value.front() != '/' || value == *h || value == *h + "/")
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> executable_folder() {
    char buffer[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::nullopt;
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::optional<std::string> under(std::optional<std::string> base, const std::string& name) {
    return base ? std::optional(*base + "/" + name) : std::nullopt;
}

}  // namespace

std::optional<std::string> base_directory(BaseDirectory directory, const std::string& identifier) {
    using D = BaseDirectory;
    switch (directory) {
        case D::audio:
            return user_dir("MUSIC");
        case D::cache:
            return xdg("XDG_CACHE_HOME", ".cache");
        case D::config:
            return xdg("XDG_CONFIG_HOME", ".config");
        case D::data:
        case D::local_data:
            return xdg("XDG_DATA_HOME", ".local/share");
        case D::document:
            return user_dir("DOCUMENTS");
        case D::download:
            return user_dir("DOWNLOAD");
        case D::picture:
            return user_dir("PICTURES");
        case D::public_:
            return user_dir("PUBLICSHARE");
        case D::video:
            return user_dir("VIDEOS");
        case D::resource:
            return executable_folder();
        case D::temp:
            return env("TMPDIR").value_or("/tmp");
        case D::app_config:
            return under(xdg("XDG_CONFIG_HOME", ".config"), identifier);
        case D::app_data:
        case D::app_local_data:
            return under(xdg("XDG_DATA_HOME", ".local/share"), identifier);
        case D::app_cache:
            return under(xdg("XDG_CACHE_HOME", ".cache"), identifier);
        case D::app_log:
            return under(xdg("XDG_DATA_HOME", ".local/share"), identifier + "/logs");
        case D::desktop:
            return user_dir("DESKTOP");
        case D::executable:
            return xdg("XDG_BIN_HOME", ".local/bin");
        case D::font:
            // transform runs only when there is a data folder; otherwise nullopt passes through.
            return xdg("XDG_DATA_HOME", ".local/share").transform([](auto d) {
                return d + "/fonts";
            });
        case D::home:
            return home();
        case D::runtime:
            return env("XDG_RUNTIME_DIR");
        case D::template_:
            return user_dir("TEMPLATES");
    }
    // Reached only by a value outside the enumerators, such as one cast from an unknown number.
    return std::nullopt;
}

}  // namespace qm::os
