#pragma once
// The configuration record and the built-in context: everything that configures the program is
// compiled in and assembled once at start.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "build_version.hpp"
#include "config/assets.hpp"
#include "config/permissions.hpp"

namespace qm::config {

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string description;
    std::string package_name;
};

enum class Pattern { brownfield };

struct SecuritySettings {
    std::optional<std::string> csp;  // none in this program
    bool freeze_prototype = false;
};

struct AppSettings {
    std::vector<Json> windows;  // empty: the main window is created in code
    SecuritySettings security;
    bool with_global_api = true;
};

struct BuildSettings {
    std::string frontend_dist = "../dist";
};

struct BundleSettings {
    std::vector<std::string> icons;
};

struct ConfigRecord {
    std::optional<std::string> product_name;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> version;
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, Json> plugins;

    // JSON value of a plugin's settings, or none.
    [[nodiscard]] const Json* plugin(const std::string& name) const;
};

struct Icon {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The immutable value built once at start. Members follow the record's documented order; the
// asset table and the permission authority are attached by their own modules.
struct BuiltinContext {
    ConfigRecord config;
    Icon default_window_icon;
    PackageInfo package;
    Pattern pattern = Pattern::brownfield;
    // Shared so that scheme handlers can hold the table without holding the whole context.
    std::shared_ptr<const EmbeddedAssets> assets;
    std::shared_ptr<const PermissionAuthority> authority;
};

// Builds the record from constants and build settings.
[[nodiscard]] ConfigRecord make_config_record();
// The whole built-in context; fails only if a compiled-in constant is malformed.
[[nodiscard]] Result<std::shared_ptr<const BuiltinContext>> make_builtin_context();

// The hosted application's host as the build setting names it: host, with ":port" when the
// origin names a port.
[[nodiscard]] const std::string& hosted_app_host();
[[nodiscard]] const std::string& hosted_app_scheme();
// "scheme://host[:port]", as an URL's origin() serialises it.
[[nodiscard]] const std::string& hosted_app_origin();
// Start address of the main window, as text; the caller parses it.
[[nodiscard]] std::string start_address_text();
inline constexpr const char* kProductName = "Quillmate";
inline constexpr const char* kVersion = build::version;
inline constexpr const char* kIdentifier = "app.quillmate.desktop";

}  // namespace qm::config
