/*
 * Builds the program's configuration and context from build constants. The hosted_app accessors
 * share one parsed origin and keep their text in function-local statics, so it is computed at
 * first use and the returned references stay valid until static destruction. make_builtin_context
 * ties the rest together: record, package version, icon, assets and permission authority, returned
 * as a pointer to const. It reports an error when the version or the permission table is rejected.
 */
#include "config/config.hpp"

#include <cmath>

#include "base/url.hpp"
#include "build_settings.hpp"

namespace qm::config {
namespace {

const Url& hosted_origin() {
    static const Url url = [] {
        auto parsed = Url::parse(build::hosted_app_origin);
        // The origin is a build constant; a malformed one is a broken build, caught by tests.
        return parsed ? *parsed : Url{};
    }();
    return url;
}

// Product mark for the window icon: a rounded teal square with a light quill stroke, drawn
// rather than stored so that the context needs no file.
Icon make_window_icon() {
    Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
            // dx and dy measure how far a pixel lies beyond the straight part of each edge, and
            // 16.0 is the corner radius 4 squared. Pixel (0, 0) gives 4 and 4, sum 32, so it is
            // cut off; (0, 15) gives 4 and 0, sum 16, and stays.
            double dx = std::max(0.0, std::abs(x - 15.5) - 11.5);
            double dy = std::max(0.0, std::abs(y - 15.5) - 11.5);
            bool inside = dx * dx + dy * dy <= 16.0;
            // The casts keep the difference signed; unsigned arithmetic would wrap below 32. The
            // band covers x from 10 to 23, three pixels per column: at x = 10, y is 21 to 23.
            bool stroke =
                std::abs(static_cast<int>(x) + static_cast<int>(y) - 32) <= 1 && x > 9 && x < 24;
            px[0] = stroke ? 0xF2 : 0x14;
            px[1] = stroke ? 0xF5 : 0x8A;
            px[2] = stroke ? 0xF4 : 0x84;
            px[3] = inside ? 0xFF : 0x00;
        }
    }
    return icon;
}

}  // namespace

// The pointer refers into the plugins map, so it lasts only as long as the record and that entry.
const Json* ConfigRecord::plugin(const std::string& name) const {
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : &it->second;
}

const std::string& hosted_app_host() {
    static const std::string host = hosted_origin().host_port();
    return host;
}

const std::string& hosted_app_scheme() {
    static const std::string scheme = hosted_origin().scheme;
    return scheme;
}

const std::string& hosted_app_origin() {
    static const std::string origin = hosted_origin().origin();
    return origin;
}

std::string start_address_text() {
    // The version is appended as a constant of the build, not read from the record at run time.
    return hosted_app_scheme() + "://" + hosted_app_host() + "/login?desktop=1&chrome=1" +
           "&v=" + build::version;
}

ConfigRecord make_config_record() {
    ConfigRecord record;
    record.product_name = kProductName;
    record.version = kVersion;
    record.identifier = kIdentifier;
    record.build.frontend_dist = "../dist";
    record.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    // A braced list of pairs led by a string becomes a JSON object, while {"quillmate"} stays a
    // one-element array.
    record.plugins["deep-link"] = Json{{"desktop", {{"schemes", {"quillmate"}}}}};
    Json updater = {
        {"endpoints", {std::string(build::update_endpoint)}},
        {"pubkey", std::string(build::updater_pubkey)},
        {"windows", {{"installMode", "passive"}}},
    };
    if (build::updater_insecure_transport) {
        updater["dangerousInsecureTransportProtocol"] = true;
    }
    record.plugins["updater"] = std::move(updater);
    return record;
}

Result<std::shared_ptr<const BuiltinContext>> make_builtin_context() {
    auto context = std::make_shared<BuiltinContext>();
    context->config = make_config_record();
    auto version = SemVer::parse(kVersion);
    if (!version)
        return fail("invalid package version: " + version.error().message);
    context->package = PackageInfo{kProductName, *version, kVersion, "Quillmate desktop shell",
                                   "quillmate-desktop"};
    context->default_window_icon = make_window_icon();
    context->pattern = Pattern::brownfield;
    context->assets = std::make_shared<const EmbeddedAssets>(make_embedded_assets());
    auto authority = make_permission_authority();
    if (!authority)
        return std::unexpected(authority.error());
    context->authority = std::make_shared<const PermissionAuthority>(std::move(*authority));
    return std::shared_ptr<const BuiltinContext>(std::move(context));
}

}  // namespace qm::config
