#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/text.hpp"
#include "opener/open.hpp"

namespace qm::opener {

bool is_program_or_script(const std::string& path) {
    // Windows ignores trailing dots and spaces in file names, so "setup.exe. " runs as an exe.
    std::string_view name = path;
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.remove_suffix(1);
    // An alternate data stream suffix ("file.exe:stream") does not change what runs.
    if (auto colon = name.find(':'); colon != std::string_view::npos)
        name = name.substr(0, colon);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string extension = ascii_lower(name.substr(dot + 1));
    static constexpr std::string_view kRunnable[] = {
        // Run directly, or through a registered script host or installer on Windows.
        "exe", "com", "bat", "cmd", "scr", "pif", "cpl", "msi", "msp", "msc", "msix", "msixbundle",
        "appx", "appxbundle", "appinstaller", "application", "appref-ms", "hta", "js", "jse", "vbs",
        "vbe", "wsf", "wsh", "ws", "ps1", "psm1", "psd1", "ps1xml", "lnk", "url", "scf", "inf",
        "reg", "chm", "jar", "gadget", "settingcontent-ms", "library-ms", "search-ms", "iso", "img",
        "vhd", "vhdx", "xll", "mst",
        // Linux.
        "sh", "run", "desktop", "appimage", "deb", "rpm"};
    return std::find(std::begin(kRunnable), std::end(kRunnable), extension) != std::end(kRunnable);
}

}  // namespace qm::opener
