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
    // Linux: scripts, programs, desktop entries (which name a command to run, in either of
    // their two forms) and packages of the systems and of the browsers.
    "sh", "bash", "zsh", "run", "bin", "desktop", "kdelnk", "appimage", "deb", "udeb", "rpm",
    "flatpak", "flatpakref", "flatpakrepo", "snap", "xpi", "crx",
    // Markup that the default browser opens from the disk, where its script reaches the user's
    // other files.
    "html", "htm", "shtml", "xhtml", "xht", "svg", "svgz"};

// The same kinds by the type a server gives them, for a file whose name says nothing.
constexpr std::string_view kRunnableTypes[] = {"application/x-desktop",
                                               "application/x-executable",
                                               "application/x-sharedlib",
                                               "application/x-pie-executable",
                                               "application/x-shellscript",
                                               "application/x-sh",
                                               "text/x-shellscript",
                                               "application/x-msdownload",
                                               "application/x-ms-dos-executable",
                                               "application/vnd.microsoft.portable-executable",
                                               "application/x-msi",
                                               "application/x-ms-installer",
                                               "application/vnd.debian.binary-package",
                                               "application/x-deb",
                                               "application/x-rpm",
                                               "application/x-redhat-package-manager",
                                               "application/vnd.flatpak",
                                               "application/vnd.flatpak.ref",
                                               "application/vnd.flatpak.repo",
                                               "application/vnd.snap",
                                               "application/x-snap",
                                               "application/vnd.appimage",
                                               "application/x-appimage",
                                               "application/x-iso9660-appimage",
                                               "application/x-xpinstall",
                                               "application/x-chrome-extension",
                                               "application/java-archive",
                                               "application/x-java-jnlp-file",
                                               "text/html",
                                               "application/xhtml+xml",
                                               "image/svg+xml",
                                               "text/javascript",
                                               "application/javascript",
                                               "application/x-python",
                                               "text/x-python"};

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

// `text` starts with `prefix`, ignoring ASCII case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_program_or_script_type(std::string_view mime_type) {
    std::string type = ascii_lower(mime_type.substr(0, mime_type.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return std::find(std::begin(kRunnableTypes), std::end(kRunnableTypes), type) !=
           std::end(kRunnableTypes);
}

bool is_program_or_script_content(std::string_view head, const std::string& name) {
    // Programs of either system, by their magic numbers, and scripts by their interpreter line.
    if (head.starts_with("\x7f"
                         "ELF") ||
        head.starts_with("MZ") || head.starts_with("#!"))
        return true;
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' ||
                             head.front() == '\n'))
        head.remove_prefix(1);
    // A desktop entry is known by its group, whatever its name: the desktop runs its command.
    if (head.starts_with("[Desktop Entry]") || head.starts_with("[KDE Desktop Entry]"))
        return true;
    // A name without a type is typed by what it holds: markup opens in the browser.
    std::string_view base = name;
    if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos)
        base = base.substr(slash + 1);
    if (base.find('.') != std::string_view::npos)
        return false;
    for (std::string_view markup :
         {"<!doctype html", "<html", "<svg", "<?xml", "<head", "<script"}) {
        if (starts_with_nocase(head, markup))
            return true;
    }
    return false;
}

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
