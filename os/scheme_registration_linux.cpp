#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "os/launch.hpp"
#include "os/scheme_registration.hpp"

namespace qm::os {
namespace {

// Desktop entries quote arguments of Exec with double quotes and escape these characters.
std::string desktop_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// An XDG base directory: the variable's value, or its default under the home folder.
std::filesystem::path xdg_dir(const char* variable, const char* under_home) {
    if (const char* xdg = std::getenv(variable); xdg && *xdg)
        return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / under_home;
}

// Whether the user's list of default applications, the file xdg-mime writes, already names
// `entry` first for `mime`. Then xdg-mime would only write the same line again, and every start
// would pay for its shell script, at the moment the window loads its first page.
bool default_already_set(const std::string& mime, const std::string& entry) {
    std::ifstream list(xdg_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list");
    std::string line;
    bool defaults = false;
    while (std::getline(list, line)) {
        if (line.ends_with('\r'))
            line.pop_back();
        std::string_view text = trim_ows(line);
        if (text.starts_with('[')) {
            defaults = text == "[Default Applications]";
            continue;
        }
        auto equals = text.find('=');
        if (!defaults || equals == std::string_view::npos ||
            trim_ows(text.substr(0, equals)) != mime)
            continue;
        std::string_view value = trim_ows(text.substr(equals + 1));
        return trim_ows(value.substr(0, value.find(';'))) == entry;
    }
    return false;
}

}  // namespace

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& executable) {
    if (executable.find_first_of("\n\r") != std::string::npos)
        return fail("invalid executable path");
    std::error_code ec;
    auto dir = xdg_dir("XDG_DATA_HOME", ".local/share") / "applications";
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail("could not create " + dir.string() + ": " + ec.message());
    const std::string name = identifier + ".desktop";
    // Written beside and renamed over: the program may end while this runs, and a half-written
    // entry would leave the scheme without a handler until the next start.
    auto partial = dir / (name + ".partial");
    {
        std::ofstream out(partial, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=Quillmate\nNoDisplay=true\n"
            << "Exec=" << desktop_quote(executable) << " %u\n"
            << "MimeType=x-scheme-handler/" << scheme << ";\n";
        if (!out)
            return fail("could not write " + (dir / name).string());
    }
    std::filesystem::rename(partial, dir / name, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return fail("could not write " + (dir / name).string());
    }
    // Make it the default handler; xdg-mime is part of the desktop's standard tools.
    std::string mime = "x-scheme-handler/" + scheme;
    if (default_already_set(mime, name))
        return {};
    auto status = run_to_exit({"xdg-mime", "default", name, mime}, ProgramLookup::on_path);
    if (!status)
        return fail("xdg-mime is not available");
    if (*status != 0)
        return fail("xdg-mime could not set the default handler");
    return {};
}

}  // namespace qm::os
