/*
 * Checks how updater settings travel from JSON to the values an update check runs with, and which
 * message comes back when something is wrong. The parser is tried on its own first, then
 * Updater::create, which takes the same kind of JSON plus a context, and last settings(), which
 * lays the caller's options over both. Results are tested for success before their value or error
 * is read. Nothing here needs the network: the one check() call fails for want of an endpoint.
 */
#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace {
using qm::Json;
using namespace qm::updater;

// Compared whole against the parser's message, but searched for as a part of the longer message
// from Updater::create.
const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

// Both spellings of a key, camelCase and kebab-case, must land in the same field. The enum values
// keep one spelling: the kebab-case document still says basicUi.
TEST(UpdaterConfig, ReadsEveryKeyUnderEitherName) {
    auto camel = parse_updater_config(Json::parse(R"({
        "endpoints": ["https://a.example/latest.json", "https://b.example/x"],
        "pubkey": "KEY",
        "windows": {"installMode": "quiet", "installerArgs": ["/D=C:\\x", "-v"]},
        "dangerousAcceptInvalidCerts": true,
        "dangerousAcceptInvalidHostnames": true})"));
    ASSERT_TRUE(camel) << camel.error().message;
    EXPECT_EQ(camel->endpoints.size(), 2u);
    EXPECT_EQ(camel->endpoints[1].host, "b.example");
    EXPECT_EQ(camel->pubkey, "KEY");
    EXPECT_EQ(camel->windows.install_mode, InstallMode::quiet);
    EXPECT_EQ(camel->windows.installer_args, (std::vector<std::string>{"/D=C:\\x", "-v"}));
    EXPECT_TRUE(camel->accept_invalid_certs);
    EXPECT_TRUE(camel->accept_invalid_hostnames);

    // The endpoint is plain http, which the parser takes here because the insecure-transport key
    // is true. Without that key the refusal cases below turn http endpoints down.
    auto kebab = parse_updater_config(Json::parse(R"({
        "endpoints": ["http://127.0.0.1:9/x"], "pubkey": "K",
        "windows": {"install-mode": "basicUi", "installer-args": ["a"]},
        "dangerous-insecure-transport-protocol": true,
        "dangerous-accept-invalid-certs": true,
        "dangerous-accept-invalid-hostnames": false})"));
    ASSERT_TRUE(kebab) << kebab.error().message;
    EXPECT_TRUE(kebab->dangerous_insecure_transport);
    EXPECT_EQ(kebab->windows.install_mode, InstallMode::basic_ui);
    EXPECT_EQ(kebab->windows.installer_args, std::vector<std::string>{"a"});
    EXPECT_TRUE(kebab->accept_invalid_certs);
    EXPECT_FALSE(kebab->accept_invalid_hostnames);

    // The public key is the one setting given, and that is enough: endpoints may be absent at this
    // stage, and the install mode falls back to passive.
    auto defaults = parse_updater_config(Json::parse(R"({"pubkey": "K"})"));
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->endpoints.empty());
    EXPECT_EQ(defaults->windows.install_mode, InstallMode::passive);
    EXPECT_FALSE(defaults->dangerous_insecure_transport || defaults->accept_invalid_certs);
}

// One bad value refuses the whole configuration. In the second case the first endpoint is https,
// yet the http one after it is enough to fail the parse.
TEST(UpdaterConfig, RefusesMalformedSettings) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"endpoints": ["http://updates.example/x"], "pubkey": "K"})", kInsecure},
        {R"({"endpoints": ["https://a.example/", "http://b.example/"], "pubkey": "K"})", kInsecure},
        {R"({"endpoints": ["https://a.example/"]})", "missing field `pubkey`"},
        {R"({"endpoints": ["not a url"], "pubkey": "K"})", "relative URL without a base"},
        {R"({"pubkey": "K", "windows": {"installMode": "silent"}})",
         "unknown variant `silent`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey": "K", "endpoints": "https://a.example/"})",
         "invalid type: string \"https://a.example/\", expected a sequence"},
        {R"({"pubkey": "K", "dangerousInsecureTransportProtocol": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
    };
    // The JSON text is printed with a failure because it is what tells the rows apart; several
    // share the same expected message.
    for (const auto& c : cases) {
        auto config = parse_updater_config(Json::parse(c.json));
        ASSERT_FALSE(config) << c.json;
        EXPECT_EQ(config.error().message, c.message) << c.json;
    }
}

// Updater::create wraps the parser's message, so the test looks for two parts of it: the settings
// object's name, which tells the user where to look, and the unchanged reason.
TEST(Updater, InitialisationNamesTheSettingsObjectAndQuotesTheReason) {
    Json settings = {{"endpoints", {"http://updates.example/latest.json"}}, {"pubkey", "K"}};
    auto updater = Updater::create(&settings, {});
    ASSERT_FALSE(updater);
    EXPECT_NE(updater.error().message.find("plugins.updater"), std::string::npos);
    EXPECT_NE(updater.error().message.find(kInsecure), std::string::npos);
}

TEST(UpdaterSettings, AreBuiltFromConfigurationAndCallerOptions) {
    Json json = {{"endpoints", {"https://u.example/latest.json"}},
                 {"pubkey", "K"},
                 {"windows", {{"installMode", "passive"}}}};
    UpdaterContext context;
    context.product_name = "Quillmate";
    context.current_version = *qm::SemVer::parse("2.3.5");
    context.launch_args = {"/opt/quillmate", "quillmate://auth?x=1"};
    auto updater = Updater::create(&json, context);
    ASSERT_TRUE(updater);

    CheckOptions options;
    // Header names are folded to lower case, and a later value replaces an earlier one of the same
    // name. X-Token and x-token therefore become one entry holding "two", and three headers end as
    // two.
    options.headers = {{"X-Token", "one"}, {"Accept", "text/plain"}, {"x-token", "two"}};
    options.timeout_ms = 1500;
    options.proxy = "http://127.0.0.1:3128";
    options.target = "custom-target";
    options.allow_downgrades = true;
    auto settings = updater->settings(options);
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->headers, (HeaderMap{{"accept", "text/plain"}, {"x-token", "two"}}));
    EXPECT_EQ(settings->timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(settings->proxy, "http://127.0.0.1:3128");
    EXPECT_EQ(settings->target, "custom-target");
    // Allowing downgrades turns the rule from newer_only into any_different, so an older release
    // would also count as an update.
    EXPECT_EQ(settings->version_rule, VersionRule::any_different);
    // Neither the JSON, the context nor the options set here name a platform, so these two values
    // are the updater's own defaults.
    EXPECT_EQ(settings->platform.os, "windows");
    EXPECT_EQ(settings->platform.arch, "x86_64");
    EXPECT_EQ(settings->product_name, "Quillmate");
    EXPECT_EQ(settings->current_version.str(), "2.3.5");
    EXPECT_EQ(settings->launch_args, context.launch_args);
    EXPECT_FALSE(settings->proxy_bypass);

    // The same updater is asked again without options. Nothing from the first call may stick:
    // headers, timeout, proxy and target are empty again and the version rule is back to its
    // default.
    auto plain = updater->settings();
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->headers.empty());
    EXPECT_FALSE(plain->timeout || plain->proxy || plain->target);
    EXPECT_EQ(plain->version_rule, VersionRule::newer_only);
}

TEST(UpdaterSettings, RefuseBadCallerOptionsAndMissingEndpoints) {
    Json json = {{"pubkey", "K"}, {"endpoints", {"https://u.example/"}}};
    auto updater = Updater::create(&json, {});
    ASSERT_TRUE(updater);
    struct Case {
        CheckOptions options;
        const char* message;
    };
    std::vector<Case> cases;
    // Designated initialisers leave the other options at their defaults, so a refusal can come
    // from nothing but the one field named in the row.
    cases.push_back({CheckOptions{.headers = {{"Bad Name", "v"}}}, "invalid HTTP header name"});
    cases.push_back({CheckOptions{.headers = {{"", "v"}}}, "invalid HTTP header name"});
    // A line break inside a value would end the header and start a second one, so the value is
    // refused rather than sent.
    cases.push_back(
        {CheckOptions{.headers = {{"X", "a\r\nInjected: 1"}}}, "failed to parse header value"});
    // The proxy is parsed as a URL, which is why text without a scheme gives the same message as a
    // malformed endpoint.
    cases.push_back({CheckOptions{.proxy = "no proxy here"}, "relative URL without a base"});
    // libcurl reads 0 as no limit, and a Windows `long` would cut a larger value short.
    cases.push_back({CheckOptions{.timeout_ms = 0},
                     "invalid timeout of 0 ms: it must be from 1 to 2147483647 milliseconds"});
    // This is 2^31, one more than the largest signed 32-bit number; cut to 32 bits it would turn
    // negative.
    cases.push_back(
        {CheckOptions{.timeout_ms = 2147483648},
         "invalid timeout of 2147483648 ms: it must be from 1 to 2147483647 milliseconds"});
    // Cut to 32 bits this would become 500, a perfectly ordinary timeout, so the range must be
    // checked before any narrowing.
    cases.push_back({CheckOptions{.timeout_ms = 4294967296 + 500},
                     "invalid timeout of 4294967796 ms: it must be from 1 to 2147483647 "
                     "milliseconds"});
    cases.push_back({CheckOptions{.timeout_ms = UINT64_MAX},
                     "invalid timeout of 18446744073709551615 ms: it must be from 1 to "
                     "2147483647 milliseconds"});
    for (const auto& c : cases) {
        auto settings = updater->settings(c.options);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message, c.message);
    }
    // Both ends of the range are themselves allowed. The cast gives the two sides of the
    // comparison the same signedness.
    for (uint64_t edge : {uint64_t{1}, uint64_t{2147483647}}) {
        auto settings = updater->settings(CheckOptions{.timeout_ms = edge});
        ASSERT_TRUE(settings) << edge << ": " << settings.error().message;
        EXPECT_EQ(settings->timeout->count(), static_cast<int64_t>(edge));
    }

    // Missing endpoints are no error when the updater is created; the complaint comes once a check
    // is asked for.
    Json none = {{"pubkey", "K"}};
    auto empty = Updater::create(&none, {});
    ASSERT_TRUE(empty);
    auto check = empty->check();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message, "Updater does not have any endpoints set.");
}

}  // namespace
