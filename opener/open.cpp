#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/text.hpp"
#include "opener/open.hpp"

namespace qm::opener {
namespace {

// File types that the system runs, installs, imports or hands to a script host or an
// interpreter instead of showing them: the dangerous and user-gesture types of browser download
// policies and mail attachment blocklists on Windows, plus the Linux ones. Documents (PDF,
// images, office files, DICOM) are deliberately absent.
constexpr std::string_view kRunnable[] = {
    // Programs, libraries, drivers and screen savers.
    "exe", "com", "scr", "pif", "cpl", "dll", "ocx", "sys", "drv", "mui", "fon", "local",
    "manifest",
    // Batch files and script hosts (cmd, Windows Script Host, PowerShell, interpreters).
    "bat", "cmd", "js", "jse", "vb", "vbe", "vbs", "vbp", "wsf", "wsh", "ws", "wsc", "sct", "hta",
    "htc", "htt", "ps1", "ps1xml", "ps2", "ps2xml", "psc1", "psc2", "psd1", "psdm1", "psm1",
    "cdxml", "msh", "msh1", "msh2", "mshxml", "msh1xml", "msh2xml", "csh", "ksh", "py", "pyc",
    "pyo", "pyw", "pyz", "pyzw", "pl", "rb", "jar", "jnlp", "mof", "rgs",
    // Installers and packages.
    "msi", "msp", "mst", "msu", "cab", "inf", "appx", "appxbundle", "msix", "msixbundle",
    "appinstaller", "application", "appref-ms", "xbap", "vsto", "gadget", "ins", "isp", "osd",
    "printerexport",
    // Shortcuts and shell locations that point elsewhere or run what they point to.
    "lnk", "url", "website", "scf", "shb", "shs", "xnk", "library-ms", "search-ms",
    "searchconnector-ms", "settingcontent-ms", "appcontent-ms", "webpnp", "mcf",
    // Settings imported on opening: registry, certificates, remote desktop, themes, sandboxes,
    // management consoles, troubleshooters.
    "reg", "cer", "crt", "der", "p7b", "p7c", "spc", "pfx", "p12", "rdp", "theme", "themepack",
    "deskthemepack", "wsb", "msc", "diagcab", "diagcfg", "diagpkg", "bgi",
    // Help files and web archives that run script outside the browser's sandbox.
    "chm", "hlp", "hpj", "cnt", "its", "mht", "mhtml",
    // Database applications and add-ins that run their code when opened.
    "ade", "adp", "app", "mad", "maf", "mag", "mam", "maq", "mar", "mas", "mat", "mau", "mav",
    "maw", "mda", "mdb", "mde", "mdt", "mdw", "mdz", "accda", "accdb", "accde", "accdr", "xll",
    "xla", "xlam", "ppa", "ppam", "vsmacros", "vsw", "fxp", "prg", "ops", "pcd", "plg", "prf",
    "pst", "grp", "asp", "aspx", "asx", "bas", "tmp",
    // Disk images: opening mounts them, and their contents lose the downloaded-file marking.
    "iso", "img", "vhd", "vhdx",
    // Linux.
    "sh", "bash", "zsh", "run", "bin", "desktop", "appimage", "deb", "rpm", "flatpak", "flatpakref",
    "snap"};

// The extension of one file name as Windows would judge it: trailing dots and spaces are
// stripped by the system ("setup.exe. " runs as an exe).
std::string final_extension(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.remove_suffix(1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return ascii_lower(name.substr(dot + 1));
}

bool is_runnable_extension(const std::string& extension) {
    return std::find(std::begin(kRunnable), std::end(kRunnable), extension) != std::end(kRunnable);
}

}  // namespace

bool is_program_or_script(const std::string& path) {
    std::string_view name = path;
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    // A colon splits a file name from an alternate data stream ("a.exe:Zone.Identifier",
    // "a.exe::$DATA") and a drive from a drive-relative name ("c:setup.exe"). Either side may be
    // what runs ("notes.txt:tool.exe" names a program stream), so every part is judged.
    for (;;) {
        auto colon = name.find(':');
        if (is_runnable_extension(final_extension(name.substr(0, colon))))
            return true;
        if (colon == std::string_view::npos)
            return false;
        name.remove_prefix(colon + 1);
    }
}

}  // namespace qm::opener
