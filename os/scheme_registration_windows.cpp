/*
 * Writes the scheme's per-user registry entries: a root key with its two values, then the icon key
 * and the open command. Each key is filled through set_string and closed when its owner leaves
 * scope. A failed step returns at once, and entries written before it stay in place.
 */
#include <windows.h>

#include <memory>
#include <type_traits>

#include "base/text.hpp"
#include "os/scheme_registration.hpp"

namespace qm::os {
namespace {

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

Result<Key> create_key(const std::string& path) {
    auto wide = QM_TRY(utf8_to_utf16(path));
    HKEY key = nullptr;
    // Opens the key if it exists already and creates missing parent keys, so registering again
    // overwrites the same values.
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(wide.c_str()),
                                 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                 &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return fail("could not create HKEY_CURRENT_USER\\" + path + " (os error " +
                    std::to_string(rc) + ")");
    return Key(key);
}

Result<void> set_string(const Key& key, const char* name, const std::string& data) {
    auto wide = QM_TRY(utf8_to_utf16(data));
    std::u16string wide_name;
    if (name) {
        auto converted = QM_TRY(utf8_to_utf16(name));
        wide_name = converted;
    }
    // A null name addresses the key's default value. The size is in bytes and includes the
    // terminator, as REG_SZ expects: two characters give (2 + 1) * 2 = 6.
    LSTATUS rc = RegSetValueExW(
        key.get(), name ? reinterpret_cast<const wchar_t*>(wide_name.c_str()) : nullptr, 0, REG_SZ,
        reinterpret_cast<const BYTE*>(wide.c_str()),
        static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
    if (rc != ERROR_SUCCESS)
        return fail("could not write a registry value (os error " + std::to_string(rc) + ")");
    return {};
}

}  // namespace

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& executable) {
    const std::string exe = without_extended_prefix(executable);
    const std::string base = "Software\\Classes\\" + scheme;
    auto root = QM_TRY(create_key(base));
    if (auto r = set_string(root, nullptr, "URL:" + identifier + " protocol"); !r)
        return r;
    // Windows recognises a URL scheme by the presence of this value; its data stays empty.
    if (auto r = set_string(root, "URL Protocol", ""); !r)
        return r;
    auto icon = QM_TRY(create_key(base + "\\DefaultIcon"));
    if (auto r = set_string(icon, nullptr, exe + ",0"); !r)
        return r;
    auto command = QM_TRY(create_key(base + "\\shell\\open\\command"));
    // The quotes keep an executable path with spaces in one piece; the shell replaces %1 with the
    // link.
    return set_string(command, nullptr, "\"" + exe + "\" \"%1\"");
}

}  // namespace qm::os
