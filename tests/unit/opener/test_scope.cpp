// The opener's scope as the permission data configures it, and the reveal command's failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "opener/reveal.hpp"
#include "opener/scope.hpp"

namespace qm::opener {
namespace {

// The global scope the build resolved for the opener: mailto:, tel:, http:// and https://.
OpenerScope configured_scope() {
    auto authority = config::make_permission_authority();
    EXPECT_TRUE(authority) << authority.error().message;
    OpenerScope scope;
    // An allow or deny list that is absent counts as empty, and with no global scope for "opener"
    // the returned scope has no entries at all.
    if (const auto* global = authority->global_scope("opener")) {
        for (const auto& entry : global->allow.value_or(std::vector<Json>{}))
            scope.add_allowed(entry);
        for (const auto& entry : global->deny.value_or(std::vector<Json>{}))
            scope.add_denied(entry);
    }
    return scope;
}

// Runs against the permission data the program is built with, not entries made up here, so a
// change to that data which admits another scheme or a program shows up as a failure.
TEST(OpenerScope, TheConfiguredUrlsAndNoProgram) {
    OpenerScope scope = configured_scope();
    struct Case {
        std::string url;
        std::optional<std::string> program;
        bool admitted;
    };
    // The port, query and fragment in the first two rows must not stop a match. The refused rows
    // each differ from an admitted one in one respect: letter case, scheme, a leading blank or a
    // named program.
    const Case cases[] = {
        {"https://example.org/a/b?c=d#e", std::nullopt, true},
        {"http://127.0.0.1:8080/x", std::nullopt, true},
        {"mailto:vet@example.org", std::nullopt, true},
        {"tel:+4312345", std::nullopt, true},
        {"HTTPS://example.org/", std::nullopt, false},  // matching is case-sensitive
        {"file:///etc/passwd", std::nullopt, false},
        {"ftp://example.org/", std::nullopt, false},
        {"javascript:alert(1)", std::nullopt, false},
        {" https://example.org", std::nullopt, false},  // the pattern covers the whole text
        {"https://example.org", std::string("firefox"), false},  // no entry admits a program
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.admits_url(c.url, c.program), c.admitted)
            << c.url << " with " << c.program.value_or("-");
    }
    // No path entries: every path is refused.
    EXPECT_FALSE(scope.admits_path("/tmp/a.pdf", std::nullopt));
}

// Adds one allowed URL entry for each form of "app". True admits the URL with or without a named
// program, false refuses both, a name admits that program alone and not the default one, and a
// missing key admits the default program only.
TEST(OpenerScope, ProgramPermissionsAndDeniedEntries) {
    OpenerScope scope;
    scope.add_allowed(Json{{"url", "https://any.test/*"}, {"app", true}});
    scope.add_allowed(Json{{"url", "https://none.test/*"}, {"app", false}});
    scope.add_allowed(Json{{"url", "https://named.test/*"}, {"app", "firefox"}});
    scope.add_allowed(Json{{"url", "https://*.example/*"}});
    scope.add_denied(Json{{"url", "https://bad.example/*"}});
    scope.add_allowed(Json{{"path", "/srv/*.pdf"}});
    struct Case {
        std::string url;
        std::optional<std::string> program;
        bool admitted;
    };
    const Case cases[] = {
        {"https://any.test/x", std::nullopt, true},
        {"https://any.test/x", std::string("chromium"), true},
        {"https://none.test/x", std::nullopt, false},
        {"https://none.test/x", std::string("chromium"), false},
        {"https://named.test/x", std::string("firefox"), true},
        {"https://named.test/x", std::string("chromium"), false},
        {"https://named.test/x", std::nullopt, false},
        {"https://good.example/x", std::nullopt, true},
        {"https://bad.example/x", std::nullopt, false},  // denied wins
        {"/srv/a.pdf", std::nullopt, false},             // a path entry never matches a URL
    };
    for (const auto& c : cases) {
        // The failure text prints "-" for no program, which tells rows with the same URL apart.
        EXPECT_EQ(scope.admits_url(c.url, c.program), c.admitted)
            << c.url << " with " << c.program.value_or("-");
    }
    EXPECT_TRUE(scope.admits_path("/srv/a.pdf", std::nullopt));
    // The path entry has no "app" key, so the path just admitted is refused as soon as a program
    // is named, as for URLs.
    EXPECT_FALSE(scope.admits_path("/srv/a.pdf", std::string("evince")));
}

// The texts are compared whole. The " with ..." part appears only when a program was named.
TEST(OpenerScope, RefusalTexts) {
    EXPECT_EQ(url_refusal("file:///x", std::nullopt), "Not allowed to open url file:///x");
    EXPECT_EQ(url_refusal("https://a", std::string("firefox")),
              "Not allowed to open url https://a with firefox");
    EXPECT_EQ(path_refusal("/x", std::string("sh")), "Not allowed to open path /x with sh");
}

// On Windows these are refused before anything touches them.
TEST(Reveal, KnowsNetworkAndDevicePathsWithEitherSlash) {
    for (const char* path :
         {"\\\\server\\share\\a.pdf", "//server/share/a.pdf", "\\/server/x", "\\\\?\\C:\\a.pdf",
          "\\\\.\\pipe\\x", "//?/UNC/server/x", "\\??\\C:\\a.pdf",
          "/?"
          "?/C:/a.pdf"}) {
        EXPECT_TRUE(is_network_or_device_path(path)) << path;
    }
    // Near misses: drive paths, a single leading separator, and \?x with just one question mark.
    // The empty string and the lone backslash have no second character to look at and must still
    // give a plain false.
    for (const char* path : {"C:\\Users\\v\\a.pdf", "C:/x", "\\Users\\x", "/home/v/a.pdf",
                             "relative\\a.pdf", "\\?x", "", "\\"}) {
        EXPECT_FALSE(is_network_or_device_path(path)) << path;
    }
}

TEST(Reveal, FailuresEndTheCommandWithTheirText) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    fs::path dir = fs::temp_directory_path() / ("qm-reveal-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The unnamed stream is closed at the end of this statement, so the file is on disk before the
    // first reveal.
    std::ofstream(dir / "a.txt") << "a";
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    // The NUL row passes a length of 3, since a string built from the bare literal would end at
    // "a". The root exists, so it gets past the existence check and fails only for want of a
    // parent folder to show it in.
    const Case cases[] = {
        {{""}, "cannot make an empty path absolute"},
        {{std::string("a\0b", 3)}, "strings passed to WinAPI cannot contain NULs"},
        {{(dir / "missing.txt").string()}, "path doesn't exist"},
        // The first failing path decides, before anything is shown.
        {{(dir / "a.txt").string(), (dir / "missing.txt").string()}, "path doesn't exist"},
        {{"/"}, "Path doesn't have a parent: /"},
    };
    for (const auto& c : cases) {
        auto result = reveal_items(c.paths);
        // Fatal, because the next line reads the error, which a success does not have.
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().message, c.error);
    }
    // With no paths there is nothing to fail, so an empty list counts as success.
    EXPECT_TRUE(reveal_items({}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::opener
