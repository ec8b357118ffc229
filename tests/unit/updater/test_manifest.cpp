/*
 * Runs the updater's parsing and selection functions on values held in memory, with no server and
 * no file. Manifest JSON goes in, and either typed values or an exact error text comes out. A
 * parsed ReleaseManifest carries a `platforms` map or a single `dynamic_entry`, and
 * select_platform_entry takes the package from whichever is set. The date, URL template and
 * selection tests build their own inputs, so they do not depend on the manifest parser.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace {
using qm::Json;
using namespace qm::updater;

TEST(ReleaseManifest, ParsesStaticAndDynamicForms) {
    // The static form. With `platforms` present, the top-level `url` is ignored and needs no
    // signature beside it, unknown members are skipped, and both leading `v`s are dropped from the
    // version.
    auto stat = parse_release_manifest(Json::parse(R"({
        "version": "vv2.4.0", "notes": "Fixes", "pub_date": "2024-05-01T10:20:30.5+02:00",
        "url": "https://ignored.example/x", "unknown": 1,
        "platforms": {"windows-x86_64": {"url": "https://dl.example/a.exe", "signature": "S"}}})"));
    ASSERT_TRUE(stat) << stat.error().message;
    EXPECT_EQ(stat->version.str(), "2.4.0");
    EXPECT_EQ(stat->notes, "Fixes");
    ASSERT_TRUE(stat->pub_date);
    // The offset is kept in seconds, so +02:00 gives 2 * 3600 = 7200. The fraction .5 is scaled to
    // nanoseconds.
    EXPECT_EQ(stat->pub_date->offset_seconds, 7200);
    EXPECT_EQ(stat->pub_date->nanosecond, 500000000u);
    ASSERT_TRUE(stat->platforms);
    EXPECT_FALSE(stat->dynamic_entry);
    EXPECT_EQ(stat->platforms->at("windows-x86_64").url.str(), "https://dl.example/a.exe");

    // The dynamic form. Without `platforms`, the top-level `url` and `signature` make up the one
    // entry, and `name` is accepted in place of `version`.
    auto dynamic = parse_release_manifest(Json::parse(
        R"({"name": "2.5.0-beta.1", "url": "https://dl.example/b.msi", "signature": "T"})"));
    ASSERT_TRUE(dynamic) << dynamic.error().message;
    EXPECT_EQ(dynamic->version.str(), "2.5.0-beta.1");
    ASSERT_TRUE(dynamic->dynamic_entry);
    EXPECT_EQ(dynamic->dynamic_entry->signature, "T");
    EXPECT_FALSE(dynamic->pub_date);
}

TEST(ReleaseManifest, RefusesInvalidManifestsWithTheirTexts) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"url": "https://a/x", "signature": "S"})", "missing field `version`"},
        {R"({"version": "2.03.5", "url": "https://a/x", "signature": "S"})",
         "invalid leading zero in minor version number"},
        {R"({"version": "2.4.0"})", "the `url` field was not set on the updater response"},
        {R"({"version": "2.4.0", "url": "https://a/x"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "2.4.0", "url": "https://a/x", "signature": "S", "pub_date": "2024-05-01"})",
         "invalid value for `pub_date`: the 'separator' component could not be parsed"},
        {R"({"version": "2.4.0", "platforms": {"windows-x86_64": {"url": "https://a/x"}}})",
         "missing field `signature`"},
        {R"({"version": "2.4.0", "platforms": {"k": {"url": "relative/x", "signature": "S"}}})",
         "relative URL without a base"},
    };
    // A missing signature reads differently by form: the dynamic form names the updater response,
    // while an entry inside `platforms` gives the plain missing-field text. Where `url` and
    // `signature` are both absent, `url` is the one reported.
    for (const auto& c : cases) {
        auto manifest = parse_release_manifest(Json::parse(c.json));
        ASSERT_FALSE(manifest) << c.json;
        EXPECT_EQ(manifest.error().message, c.message) << c.json;
    }
}

// Printing gives one normal form, not the input text: `t` and `z` become upper case, .120 shortens
// to .12, a zero fraction disappears and -00:00 turns into Z. Second 60 is accepted, and 29
// February depends on the year.
TEST(DateTime, ParsesRfc3339AndPrintsItBack) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
        {"2024-05-01t10:20:30z", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30.120+05:30", "2024-05-01T10:20:30.12+05:30"},
        {"2024-05-01T10:20:30.000-00:00", "2024-05-01T10:20:30Z"},
        {"2024-02-29T23:59:60-01:00", "2024-02-29T23:59:60-01:00"},
        {"2023-02-29T00:00:00Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01T10:20:30", nullptr},
        {"2024-05-01 10:20:30Z", nullptr},
        {"2024-05-01T10:20Z", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(parsed) << c.in;
            continue;
        }
        ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().message;
        EXPECT_EQ(format_rfc3339(*parsed).value(), c.out);
    }
    // An offset is printed as hours and minutes, so 3601 seconds, one second past an hour, cannot
    // be written. Year 10000 fails because RFC 3339 has four digits for the year.
    DateTime odd;
    odd.offset_seconds = 3601;
    EXPECT_EQ(format_rfc3339(odd).error().message, "Failed to format date");
    DateTime far;
    far.year = 10000;
    EXPECT_EQ(format_rfc3339(far).error().message, "Failed to format date");
}

TEST(UrlTemplate, FillsEncodedAndPlainPlaceholders) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"
         "?b=%7B%7Bbundle_type%7D%7D",
         "https://u.example/windows/x86_64/2.3.5?b=nsis"},
        {"https://u.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
         "https://u.example/windows/x86_64/2.3.5?kind=nsis"},
        {"https://u.example/{{target}}-{{target}}", "https://u.example/windows-windows"},
        {"https://u.example/latest.json", "https://u.example/latest.json"},
    };
    // `%7B` and `%7D` are the percent-encoded braces, and both spellings must be filled. A
    // repeated placeholder is replaced each time, and a URL without placeholders comes back
    // unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(expand_url_template(c.in, "2.3.5", "windows", "x86_64", "nsis"), c.out);
    }
}

TEST(PlatformEntry, PrefersInstallerKindThenFallsBackOrFails) {
    // The host doubles as the signature, so comparing `signature` shows which entry was picked.
    auto entry = [](const char* host) {
        return PlatformEntry{*qm::Url::parse(std::string("https://") + host + "/p"), host, {}};
    };
    ReleaseManifest manifest;
    PlatformInfo windows;
    manifest.platforms =
        std::map<std::string, PlatformEntry>{{"windows-x86_64", entry("plain")},
                                             {"windows-x86_64-nsis", entry("nsis")},
                                             {"linux-x86_64", entry("linux")}};
    // A default PlatformInfo yields two keys, tried in order: first with the installer kind, then
    // `windows-x86_64` alone.
    EXPECT_EQ(select_platform_entry(manifest, std::nullopt, windows)->signature, "nsis");
    EXPECT_EQ(select_platform_entry(manifest, "linux-x86_64", windows)->signature, "linux");

    manifest.platforms->erase("windows-x86_64-nsis");
    EXPECT_EQ(select_platform_entry(manifest, std::nullopt, windows)->signature, "plain");

    // A target named by the caller is looked up as it stands, with no fallback, although the plain
    // `windows-x86_64` entry is still in the map.
    auto missing = select_platform_entry(manifest, "windows-aarch64", windows);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "the platform `windows-aarch64` was not found in the response `platforms` object");

    manifest.platforms->erase("windows-x86_64");
    auto none = select_platform_entry(manifest, std::nullopt, windows);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
              "found in the response `platforms` object");

    // With an unknown installer kind there is no suffix to try, so the list has one key instead of
    // two.
    PlatformInfo unknown_kind{"windows", "x86_64", InstallerKind::unknown};
    EXPECT_EQ(select_platform_entry(manifest, std::nullopt, unknown_kind).error().message,
              "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
              "`platforms` object");

    // A dynamic entry applies to whatever target is asked for, because the server has already
    // chosen.
    ReleaseManifest dynamic;
    dynamic.dynamic_entry = entry("everyone");
    EXPECT_EQ(select_platform_entry(dynamic, "anything", windows)->signature, "everyone");
}

}  // namespace
