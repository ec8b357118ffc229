/*
 * Checks the updater's JSON settings and combines them with the caller's options into what one
 * check uses. parse_updater_config yields an UpdaterConfig; build_settings joins that with the
 * application's context and the options of the check; http_config then picks out the part the HTTP
 * client needs. Each step stops at the first problem and returns its message. The
 * insecure-transport flag runs through all three: it decides whether plain endpoints are accepted,
 * and is inverted into https_only for the requests.
 */
#include "updater/settings.hpp"

#include "base/text.hpp"
#include "os/executable.hpp"

namespace qm::updater {
namespace {

std::string json_kind(const Json& value) {
    // Words the found value for an error message: the number 5 where text belongs gives "invalid
    // type: integer `5`, expected a string". A string is dumped as JSON, so it keeps its quotes
    // and escapes.
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            return "string " + value.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<Error> invalid_type(const Json& value, const char* expected) {
    return fail("invalid type: " + json_kind(value) + ", expected " + expected);
}

// The value under `key`, or under its alternative name.
const Json* find_key(const Json& object, const char* key, const char* alternative) {
    // The main name wins when both are present, even if its value then turns out to have the wrong
    // type. A key set to null counts as found, so it leads to a type error and not to the default.
    // The pointer refers into `object` and lasts no longer than it.
    if (auto it = object.find(key); it != object.end())
        return &*it;
    if (alternative != nullptr) {
        if (auto it = object.find(alternative); it != object.end())
            return &*it;
    }
    return nullptr;
}

Result<bool> read_flag(const Json& object, const char* key, const char* alternative) {
    const Json* value = find_key(object, key, alternative);
    // An absent flag is false, so certificate checks and the https rule are relaxed only by an
    // explicit true. Text such as "true" is an error and is not converted.
    if (value == nullptr)
        return false;
    if (!value->is_boolean())
        return invalid_type(*value, "a boolean");
    return value->get<bool>();
}

Result<std::vector<std::string>> read_strings(const Json& value) {
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : value) {
        // One wrong item fails the whole list; nothing is skipped.
        if (!item.is_string())
            return invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<WindowsOptions> read_windows(const Json& value) {
    if (!value.is_object())
        return invalid_type(value, "struct WindowsConfig");
    // Starts from the defaults, so an absent key leaves the passive mode and no extra arguments.
    WindowsOptions out;
    if (const Json* mode = find_key(value, "installMode", "install-mode")) {
        if (!mode->is_string())
            return invalid_type(*mode, "a string");
        const auto& text = mode->get_ref<const std::string&>();
        if (text == "basicUi") {
            out.install_mode = InstallMode::basic_ui;
        } else if (text == "quiet") {
            out.install_mode = InstallMode::quiet;
        } else if (text == "passive") {
            out.install_mode = InstallMode::passive;
        } else {
            // Modes are matched by exact case: "Quiet" ends up here, and no default is put in its
            // place.
            return fail("unknown variant `" + text +
                        "`, expected one of `basicUi`, `quiet`, `passive`");
        }
    }
    if (const Json* args = find_key(value, "installerArgs", "installer-args")) {
        out.installer_args = QM_TRY(read_strings(*args));
    }
    return out;
}

}  // namespace

std::string_view installer_kind_name(InstallerKind kind) {
    // Without a default label, a compiler that warns about unhandled enumerators can point here
    // when a kind is added. The names are also compared with signed comments and manifest keys, so
    // changing one changes which packages are accepted.
    switch (kind) {
        case InstallerKind::deb:
            return "deb";
        case InstallerKind::rpm:
            return "rpm";
        case InstallerKind::appimage:
            return "appimage";
        case InstallerKind::msi:
            return "msi";
        case InstallerKind::nsis:
            return "nsis";
        case InstallerKind::app:
            return "app";
        case InstallerKind::unknown:
            break;
    }
    return "unknown";
}

Result<UpdaterConfig> parse_updater_config(const Json& settings) {
    if (!settings.is_object())
        return invalid_type(settings, "struct Config");
    UpdaterConfig config;
    // A missing list is no error at this point, so the settings can load without endpoints;
    // build_settings refuses them when a check is made.
    if (const Json* endpoints = find_key(settings, "endpoints", nullptr)) {
        for (const auto& text : QM_TRY(read_strings(*endpoints)))
            config.endpoints.push_back(QM_TRY(Url::parse(text)));
    }
    const Json* pubkey = find_key(settings, "pubkey", nullptr);
    if (pubkey == nullptr)
        return fail("missing field `pubkey`");
    // Only the type is checked here; whether the text is a usable key is not decided in this
    // function.
    if (!pubkey->is_string())
        return invalid_type(*pubkey, "a string");
    config.pubkey = pubkey->get<std::string>();
    if (const Json* windows = find_key(settings, "windows", nullptr)) {
        config.windows = QM_TRY(read_windows(*windows));
    }
    config.dangerous_insecure_transport = QM_TRY(read_flag(
        settings, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"));
    config.accept_invalid_certs = QM_TRY(
        read_flag(settings, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"));
    config.accept_invalid_hostnames = QM_TRY(read_flag(settings, "dangerousAcceptInvalidHostnames",
                                                       "dangerous-accept-invalid-hostnames"));

    // Must come after the flags are read, because one of them switches this test off. A single
    // endpoint that is not https fails the whole configuration.
    if (!config.dangerous_insecure_transport) {
        for (const auto& endpoint : config.endpoints) {
            if (endpoint.scheme != "https")
                return fail(kInsecureEndpointMessage);
        }
    }
    return config;
}

Result<UpdaterSettings> build_settings(const UpdaterConfig& config, const UpdaterContext& context,
                                       const CheckOptions& options) {
    if (config.endpoints.empty())
        return fail("Updater does not have any endpoints set.");
    UpdaterSettings settings;
    for (const auto& [name, value] : options.headers) {
        if (!is_valid_header_name(name))
            return fail("invalid HTTP header name");
        if (!is_valid_header_value(value))
            return fail("failed to parse header value");
        // Names are lowered so that "X-Token" and "x-token" share one entry; the later of the two
        // in the list replaces the earlier value.
        std::string key = ascii_lower(name);
        settings.headers[key] = value;
    }
    if (options.proxy) {
        // Parsed only to refuse a malformed address; the text is what is used.
        QM_TRY(Url::parse(*options.proxy));
        settings.proxy = *options.proxy;
    }
    // The running program's folder is where other platforms extract a package; it is only
    // checked here, as the release behaviour asks.
    auto exe = QM_TRY(os::executable_path());
    // A bare file name has no parent, and a root folder is its own parent; neither gives a folder
    // to name.
    if (!exe.has_parent_path() || exe.parent_path() == exe) {
        return fail("Failed to determine updater package extract path.");
    }
    settings.endpoints = config.endpoints;
    settings.pubkey = config.pubkey;
    // With no timeout given, the field stays empty and does not become zero, so later code can
    // tell the two apart.
    if (options.timeout_ms) {
        settings.timeout = QM_TRY(request_timeout(*options.timeout_ms));
    }
    settings.accept_invalid_certs = config.accept_invalid_certs;
    settings.accept_invalid_hostnames = config.accept_invalid_hostnames;
    // The configuration says what is permitted and the settings say what is enforced, hence the
    // negation. Dropping it would refuse plain http exactly where it was allowed and let it
    // through everywhere else.
    settings.https_only = !config.dangerous_insecure_transport;
    settings.target = options.target;
    // any_different also lets an older release count as an update, which is how a downgrade is
    // offered.
    settings.version_rule =
        options.allow_downgrades ? VersionRule::any_different : VersionRule::newer_only;
    settings.platform = context.platform;
    settings.product_name = context.product_name;
    settings.current_version = context.current_version;
    settings.windows = config.windows;
    settings.launch_args = context.launch_args;
    settings.hooks = context.hooks;
    // proxy_bypass, after_install, limits and temp_root are not set here and keep their defaults;
    // a caller that needs others changes the returned object before using it.
    return settings;
}

// Every field is copied, so changes made to the settings afterwards do not reach a configuration
// already built. Of the limits, only the connect and low-speed ones are passed on; the size caps,
// the manifest's own time limit and the retry counts are not part of it, so whoever runs the
// transfer has to apply them.
HttpClientConfig http_config(const UpdaterSettings& settings) {
    HttpClientConfig config;
    config.accept_invalid_certs = settings.accept_invalid_certs;
    config.accept_invalid_hostnames = settings.accept_invalid_hostnames;
    config.timeout = settings.timeout;
    config.proxy = settings.proxy;
    config.proxy_bypass = settings.proxy_bypass;
    config.https_only = settings.https_only;
    config.connect_timeout = settings.limits.connect;
    config.low_speed_bytes = settings.limits.low_speed_bytes;
    config.low_speed_period = settings.limits.low_speed_period;
    return config;
}

}  // namespace qm::updater
