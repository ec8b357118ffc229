/*
 * Pins the values built into the program: the configuration record, the plugin settings, the
 * package data with its icon, and the first address the window opens. Fixed values are written out
 * here, while those that vary by build are read from the build settings and used to compose the
 * expected text.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "config/config.hpp"

namespace {

TEST(ConfigRecord, HoldsTheProductValuesAndNoWindow) {
    auto record = qm::config::make_config_record();
    EXPECT_EQ(record.product_name, "Quillmate");
    EXPECT_EQ(record.version, "2.3.5");
    EXPECT_EQ(record.identifier, "app.quillmate.desktop");
    EXPECT_FALSE(record.main_binary_name);
    EXPECT_TRUE(record.app.windows.empty());
    EXPECT_TRUE(record.app.with_global_api);
    EXPECT_FALSE(record.app.security.csp);
    EXPECT_FALSE(record.app.security.freeze_prototype);
    EXPECT_EQ(record.build.frontend_dist, "../dist");
    EXPECT_EQ(record.bundle.icons.size(), 5u);
    // A plugin without settings gives a null pointer, so the next test asserts on the pointer
    // before it dumps the deep-link settings.
    EXPECT_EQ(record.plugin("opener"), nullptr);
    EXPECT_EQ(record.plugin("process"), nullptr);
}

TEST(ConfigRecord, PluginSettingsComeFromTheBuildSettingsWithSortedKeys) {
    auto record = qm::config::make_config_record();
    ASSERT_NE(record.plugin("deep-link"), nullptr);
    EXPECT_EQ(record.plugin("deep-link")->dump(), R"({"desktop":{"schemes":["quillmate"]}})");
    const qm::Json& updater = *record.plugin("updater");
    // The text is compared byte for byte, so the parts must be appended in alphabetical key order.
    // The transport key is absent, not false, when the build setting is off.
    std::string expected = R"({)";
    if (qm::build::updater_insecure_transport)
        expected += R"("dangerousInsecureTransportProtocol":true,)";
    expected += R"("endpoints":[")" + std::string(qm::build::update_endpoint) + R"("],"pubkey":")" +
                std::string(qm::build::updater_pubkey) +
                R"(","windows":{"installMode":"passive"}})";
    EXPECT_EQ(updater.dump(), expected);
}

TEST(BuiltinContext, CarriesPackageInformationAndTheWindowIcon) {
    auto context = qm::config::make_builtin_context();
    ASSERT_TRUE(context);
    // The first star unwraps the result and the second the pointer inside it.
    const auto& c = **context;
    EXPECT_EQ(c.package.name, "Quillmate");
    EXPECT_EQ(c.package.version.str(), "2.3.5");
    EXPECT_EQ(c.package.package_name, "quillmate-desktop");
    EXPECT_EQ(c.package.description, "Quillmate desktop shell");
    EXPECT_EQ(c.default_window_icon.width, 32u);
    EXPECT_EQ(c.default_window_icon.height, 32u);
    // Four bytes for each pixel: 32 times 32 times 4 is 4096.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(c.pattern, qm::config::Pattern::brownfield);
}

TEST(StartAddress, FollowsTheHostedOriginSetting) {
    std::string origin(qm::build::hosted_app_origin);
    EXPECT_EQ(qm::config::start_address_text(), origin + "/login?desktop=1&chrome=1&v=2.3.5");
    // Scheme and host must put the origin together again exactly. The origin therefore has no
    // closing slash, which would also double the one before login in the address above, and a port
    // would have to be part of the host text.
    EXPECT_EQ(origin, qm::config::hosted_app_scheme() + "://" + qm::config::hosted_app_host());
}

}  // namespace
