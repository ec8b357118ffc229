/*
 * Resolves a folder number through the Windows known-folder API, except for the program's own
 * folder and the temp folder, which have their own calls. Paths are converted from UTF-16 to
 * UTF-8, and a failed lookup becomes nullopt, which under passes on. Several numbers share a
 * folder: cache and local data are both the local profile folder, config and data both the roaming
 * one.
 */
#include <windows.h>
// The shell headers need the types of windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include "base/text.hpp"
#include "os/user_folders.hpp"

namespace qm::os {
namespace {

std::optional<std::string> known(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && path)
        out = utf16_to_utf8(reinterpret_cast<const char16_t*>(path));
    // The caller has to free this buffer whether or not the lookup succeeded; CoTaskMemFree
    // accepts null.
    CoTaskMemFree(path);
    return out;
}

std::optional<std::string> module_folder() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    // A path that does not fit is cut off and the buffer size, 32768, is returned, so that value
    // counts as failure.
    if (n == 0 || n >= 32768)
        return std::nullopt;
    std::string path = utf16_to_utf8(std::u16string_view(reinterpret_cast<char16_t*>(buffer), n));
    return path.substr(0, path.find_last_of("\\/"));
}

std::optional<std::string> temp() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    // If the buffer is too small, the call returns the size it needs instead of a written length,
    // so larger values must not be used as n.
    if (n == 0 || n > MAX_PATH)
        return std::nullopt;
    std::string path = utf16_to_utf8(std::u16string_view(reinterpret_cast<char16_t*>(buffer), n));
    // The API ends the path with a backslash. `C:\Temp\` becomes `C:\Temp`, but the three
    // characters of `C:\` stay, because `C:` alone means the current directory on that drive.
    if (path.size() > 3 && path.back() == '\\')
        path.pop_back();
    return path;
}

std::optional<std::string> under(std::optional<std::string> base, const std::string& name) {
    return base ? std::optional(*base + "\\" + name) : std::nullopt;
}

}  // namespace

std::optional<std::string> base_directory(BaseDirectory directory, const std::string& identifier) {
    using D = BaseDirectory;
    switch (directory) {
        case D::audio:
            return known(FOLDERID_Music);
        case D::cache:
        case D::local_data:
            return known(FOLDERID_LocalAppData);
        case D::config:
        case D::data:
            return known(FOLDERID_RoamingAppData);
        case D::document:
            return known(FOLDERID_Documents);
        case D::download:
            return known(FOLDERID_Downloads);
        case D::picture:
            return known(FOLDERID_Pictures);
        case D::public_:
            return known(FOLDERID_Public);
        case D::video:
            return known(FOLDERID_Videos);
        case D::resource:
            return module_folder();
        case D::temp:
            return temp();
        case D::app_config:
        case D::app_data:
            return under(known(FOLDERID_RoamingAppData), identifier);
        case D::app_local_data:
        case D::app_cache:
            return under(known(FOLDERID_LocalAppData), identifier);
        case D::app_log:
            return under(known(FOLDERID_LocalAppData), identifier + "\\logs");
        case D::desktop:
            return known(FOLDERID_Desktop);
        case D::executable:
        case D::font:
        case D::runtime:
            return std::nullopt;
        case D::home:
            return known(FOLDERID_Profile);
        case D::template_:
            return known(FOLDERID_Templates);
    }
    return std::nullopt;
}

}  // namespace qm::os
