/*
 * Builds the permission authority from its built-in data and checks that it grants exactly the
 * listed commands, to the right window and the right page origins. The fixture makes a new
 * authority for each test, and the tests look first at its catalogues, then at the table of
 * allowed commands, then at the decisions it returns. One hand-written command set and the remote
 * origins from the build settings supply the expected answers throughout. The matchers that
 * compare window labels and page addresses are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "build_settings.hpp"
#include "config/permissions.hpp"

namespace qm::config {
namespace {

// Splits the build setting at semicolons and drops empty items, so a trailing or doubled separator
// adds no origin. The order is kept, because the table test compares the entries of a command as
// an ordered list.
std::vector<std::string> remote_origins() {
    std::vector<std::string> out;
    std::stringstream in{std::string(build::remote_origins)};
    for (std::string item; std::getline(in, item, ';');) {
        if (!item.empty())
            out.push_back(item);
    }
    return out;
}

// The 105 commands the two grants allow, written out independently of the generator's input.
std::set<std::string> expected_commands() {
    std::set<std::string> out;
    // Joins the prefix, which already ends in the bar, to each name. A name written twice would
    // collapse in the set, so the comparison with the table covers which commands exist, not how
    // often they are listed.
    auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
        for (const char* n : names)
            out.insert(prefix + n);
    };
    add("plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                        "supports_multiple_windows", "shell_version", "version"});
    add("plugin:deep-link|", {"get_current"});
    add("plugin:event|", {"emit", "emit_to", "listen", "unlisten"});
    add("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("plugin:menu|", {"append",
                         "create_default",
                         "get",
                         "insert",
                         "is_checked",
                         "is_enabled",
                         "items",
                         "new",
                         "popup",
                         "prepend",
                         "remove",
                         "remove_at",
                         "set_accelerator",
                         "set_as_app_menu",
                         "set_as_help_menu_for_nsapp",
                         "set_as_window_menu",
                         "set_as_windows_menu_for_nsapp",
                         "set_checked",
                         "set_enabled",
                         "set_icon",
                         "set_text",
                         "text"});
    add("plugin:opener|", {"open_url", "reveal_item_in_dir"});
    add("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                         "resolve", "resolve_directory"});
    add("plugin:process|", {"exit", "restart"});
    add("plugin:resources|", {"close"});
    add("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    add("plugin:updater|", {"check", "download", "download_and_install", "install"});
    add("plugin:webview|",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    // The last four names here are also the ones in kHosted. Without them 28 remain, the size of
    // the default set that the catalogue test expects for core:window.
    add("plugin:window|", {"activity_name",
                           "available_monitors",
                           "current_monitor",
                           "cursor_position",
                           "get_all_windows",
                           "inner_position",
                           "inner_size",
                           "internal_toggle_maximize",
                           "is_always_on_top",
                           "is_closable",
                           "is_decorated",
                           "is_enabled",
                           "is_focused",
                           "is_fullscreen",
                           "is_maximizable",
                           "is_maximized",
                           "is_minimizable",
                           "is_minimized",
                           "is_resizable",
                           "is_visible",
                           "monitor_from_point",
                           "outer_position",
                           "outer_size",
                           "primary_monitor",
                           "scale_factor",
                           "scene_identifier",
                           "theme",
                           "title",
                           "close",
                           "minimize",
                           "start_dragging",
                           "toggle_maximize"});
    return out;
}

// Commands that a page from a remote origin may call as well as the local page. A command in this
// set has to be in expected_commands() too, since the origin tests only walk that list.
const std::set<std::string> kHosted = {"plugin:window|close", "plugin:window|minimize",
                                       "plugin:window|start_dragging",
                                       "plugin:window|toggle_maximize"};

class Permissions : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so no test works on an
    // authority that was never filled. The move takes the value out of the result, which is not
    // used again.
    void SetUp() override {
        auto made = make_permission_authority();
        ASSERT_TRUE(made) << made.error().message;
        authority = std::move(*made);
    }
    PermissionAuthority authority;
};

// Pins the sizes of the built-in data. The 14 rows below add up to the 353 permissions counted
// here, so a permission added to or removed from a catalogue means changing its row and the total
// together.
TEST_F(Permissions, CatalogueShape) {
    EXPECT_EQ(authority.catalogues().size(), 14u);
    size_t total = 0;
    for (const auto& [name, c] : authority.catalogues())
        total += c.permissions.size();
    EXPECT_EQ(total, 353u);
    struct Count {
        // The core row has no permissions of its own but 9 defaults, as many as there are core:
        // catalogues below it. In most other rows permissions come in pairs: 22 menu commands give
        // 44, one allow and one deny for each.
        const char* catalogue;
        size_t permissions;
        size_t default_set;
    } counts[] = {{"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
                  {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
                  {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
                  {"core:window", 156, 28}, {"deep-link", 8, 1},   {"opener", 7, 3},
                  {"process", 4, 2},        {"updater", 8, 4}};
    for (const auto& c : counts) {
        const PermissionCatalogue* catalogue = authority.catalogue(c.catalogue);
        ASSERT_NE(catalogue, nullptr) << c.catalogue;
        EXPECT_EQ(catalogue->permissions.size(), c.permissions) << c.catalogue;
        EXPECT_EQ(catalogue->default_set.size(), c.default_set) << c.catalogue;
    }
    // The identifier is written with hyphens and the command with underscores: deny-set-icon
    // denies set_icon. A deny permission must leave the allowed list empty.
    const Permission* icon = authority.permission("core:menu", "deny-set-icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->denied_commands, std::vector<std::string>{"set_icon"});
    EXPECT_TRUE(icon->allowed_commands.empty());
    // The loop above has already asserted that this catalogue exists, so the pointer can be used
    // directly. Index 2 pins the order of the default set, which the size check does not see.
    EXPECT_EQ(authority.catalogue("core:app")->default_set[2], "allow-shell-version");

    // This permission names no command and only brings a scope. The scope must turn up in the
    // global scope of opener, where the address patterns are compared as JSON, in order.
    const Permission* urls = authority.permission("opener", "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->allowed_commands.empty());
    const PermissionScope* scope = authority.global_scope("opener");
    ASSERT_NE(scope, nullptr);
    ASSERT_TRUE(scope->allow && scope->deny);
    EXPECT_EQ(Json(*scope->allow),
              Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},
                                                   {"url":"https://*"}])"));
    EXPECT_TRUE(scope->deny->empty());
    // A key without a scope yields a null pointer, not an empty scope, so callers have to test the
    // pointer before reading allow or deny.
    EXPECT_EQ(authority.global_scope("window"), nullptr);
    // The catalogues do contain deny permissions, but the grants use none of them, and they attach
    // no scope to a single command either.
    EXPECT_TRUE(authority.denied_commands().empty());
    EXPECT_TRUE(authority.command_scopes().empty());
}

// Checks the table itself, before any access is resolved: first the set of names, then for each
// name its entries in order, described by origin.
TEST_F(Permissions, AllowedTableEntriesInOrder) {
    std::set<std::string> names;
    for (const auto& [name, entries] : authority.allowed_commands())
        names.insert(name);
    EXPECT_EQ(names, expected_commands());

    auto remote = remote_origins();
    ASSERT_EQ(remote.size(), 3u);
    for (const auto& [name, entries] : authority.allowed_commands()) {
        std::vector<std::string> origins;
        for (const auto& e : entries) {
            EXPECT_EQ(e.window_patterns, std::vector<std::string>{"main"}) << name;
            EXPECT_TRUE(e.webview_patterns.empty()) << name;
            EXPECT_FALSE(e.scope_id) << name;
            // A local entry has no remote pattern, so is_local() must be asked before remote is
            // read. The pattern's source text has to equal the item from the build setting
            // character for character.
            origins.push_back(e.is_local() ? "local" : e.remote->source());
        }
        // Ordinary commands have one local entry. Close, minimize and start_dragging have a second
        // local one and then the three remote origins, five entries in all; toggle_maximize has a
        // single local one and the three origins, four in all.
        std::vector<std::string> expected{"local"};
        if (kHosted.contains(name)) {
            if (name != "plugin:window|toggle_maximize")
                expected.push_back("local");
            expected.insert(expected.end(), remote.begin(), remote.end());
        }
        EXPECT_EQ(origins, expected) << name;
    }
}

// Origins a page may have, each with whether the hosted-application grant admits it.
struct OriginCase {
    std::string label;
    CallOrigin origin;
    bool hosted;
};

// Makes eight variants of each configured origin, three that must be admitted and five that differ
// in scheme, host or port. With three origins, the local page and the two general cases this comes
// to 27.
std::vector<OriginCase> origin_cases() {
    std::vector<OriginCase> out{{"local", CallOrigin::local(), false}};
    for (const auto& origin : remote_origins()) {
        auto url = Url::parse(origin);
        EXPECT_TRUE(url);
        std::string other_scheme = url->scheme == "https" ? "http" : "https";
        // The port must differ from the configured one. With a port of 8123 the variant uses 8124;
        // with no port given it uses 8443.
        std::string port = url->port ? std::to_string(*url->port + 1) : "8443";
        std::string hp = url->host_port();
        out.push_back({origin, CallOrigin::remote(origin), true});
        out.push_back({"deep path", CallOrigin::remote(origin + "/a/b?c=1#frag"), true});
        // Path, query, fragment and user information are not part of an origin, so these two
        // variants still count as the hosted application.
        out.push_back(
            {"userinfo", CallOrigin::remote(url->scheme + "://user:pw@" + hp + "/"), true});
        out.push_back({"other scheme", CallOrigin::remote(other_scheme + "://" + hp + "/"), false});
        out.push_back({"look-alike",
                       CallOrigin::remote(url->scheme + "://" + url->host + ".example.com/"),
                       false});
        // Everything before the @ is user information, so the real host of this address is the one
        // after it, although the text begins with the configured host.
        out.push_back({"host as userinfo",
                       CallOrigin::remote(url->scheme + "://" + hp + "@evil.example/"), false});
        out.push_back({"other port",
                       CallOrigin::remote(url->scheme + "://" + url->host + ":" + port + "/"),
                       false});
        out.push_back({"subdomain", CallOrigin::remote(url->scheme + "://a." + hp + "/"), false});
    }
    out.push_back({"other host", CallOrigin::remote("https://example.com/"), false});
    // Browsers write an opaque origin as the text null. It does not parse as an address with a
    // host and must be refused like any foreign page.
    out.push_back({"not a URL", CallOrigin::remote("null"), false});
    return out;
}

// Tries each allowed command with each origin and four window labels, 105 times 27 times 4 or
// 11340 decisions. Only main is accepted: labels are compared with case, and main2 shows that a
// matching beginning is not enough.
TEST_F(Permissions, EveryCommandOriginAndWindow) {
    auto cases = origin_cases();
    for (const std::string& command : expected_commands()) {
        for (const auto& c : cases) {
            for (const char* window : {"main", "other", "Main", "main2"}) {
                bool local = c.origin.kind == CallOrigin::Kind::local;
                bool expect = std::string(window) == "main" &&
                              (local || (c.hosted && kHosted.contains(command)));
                // The label is passed as both window and webview. The granted entries have no
                // webview patterns, so the window label decides.
                auto result = authority.resolve_access(command, window, window, c.origin);
                ASSERT_EQ(result.has_value(), expect)
                    << command << " from " << c.label << " (" << c.origin.url << ") in " << window;
                // The refusal text is the same whether the window, the origin or the command was
                // wrong, so a caller cannot tell the cause from it.
                if (!expect) {
                    EXPECT_EQ(result.error().message, "Command " + command + " not allowed by ACL");
                } else if (kHosted.contains(command) &&
                           command != "plugin:window|toggle_maximize") {
                    // The loader page matches the local entry of both grants; a remote page its one
                    // pattern.
                    EXPECT_EQ(result->size(), local ? 2u : 1u) << command;
                }
            }
        }
    }
}

// The window and both origins used here are acceptable ones, which leaves the command name as the
// only reason to refuse. Names are compared exactly: another case, a trailing space or an empty
// part after the bar does not match.
TEST_F(Permissions, CommandsOutsideTheTableAreRefusedByName) {
    auto remote = CallOrigin::remote(remote_origins().at(0) + "/app");
    for (const char* command :
         {"plugin:window|maximize", "plugin:window|set_title", "plugin:opener|open_path",
          "plugin:deep-link|register", "plugin:app|app_hide", "enter_app", "plugin:nope|close",
          "plugin:window|", "plugin:WINDOW|close", "plugin:window|close "}) {
        for (const auto& origin : {CallOrigin::local(), remote}) {
            auto result = authority.resolve_access(command, "main", "main", origin);
            ASSERT_FALSE(result) << command;
            EXPECT_EQ(result.error().message,
                      std::string("Command ") + command + " not allowed by ACL");
        }
    }
}

TEST(PermissionMatchers, GlobAndRemotePattern) {
    // The star also matches an empty text, while the question mark needs exactly one character, so
    // ma?n fails on man. Patterns cover the whole text. In the last two rows the pattern is a
    // backslash and a star, which stands for a literal star.
    struct Glob {
        const char* pattern;
        const char* text;
        bool match;
    } globs[] = {{"main", "main", true},
                 {"main", "main2", false},
                 {"main", "xmain", false},
                 {"m*", "main", true},
                 {"*", "", true},
                 {"ma?n", "main", true},
                 {"ma?n", "man", false},
                 {"[lm]ain", "main", true},
                 {"[!m]ain", "main", false},
                 {"a*b*c", "axxbyyc", true},
                 {"a*b*c", "axxbyy", false},
                 {"\\*", "*", true},
                 {"\\*", "x", false}};
    for (const auto& g : globs)
        EXPECT_EQ(glob_match(g.pattern, g.text), g.match) << g.pattern << " " << g.text;

    // A pattern describes an origin only, so one with a path does not compile. A lone closing
    // slash, as in the https pattern below, is accepted.
    EXPECT_FALSE(RemoteUrlPattern::compile("https://x.example/path"));
    EXPECT_FALSE(RemoteUrlPattern::compile("not a url"));
    auto pattern = RemoteUrlPattern::compile("http://127.0.0.1:8123");
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pattern->matches(*Url::parse("http://127.0.0.1:8123/x?y#z")));
    // Without a port an http address means port 80, which is not 8123. The path, query and
    // fragment in the line above play no part.
    EXPECT_FALSE(pattern->matches(*Url::parse("http://127.0.0.1/")));
    EXPECT_FALSE(pattern->matches(*Url::parse("http://127.0.0.1:8124/")));
    auto https = RemoteUrlPattern::compile("https://www.quillmate.app/");
    ASSERT_TRUE(https);
    // Host names ignore case and 443 is the default port of https, so this address has the same
    // origin as the pattern.
    EXPECT_TRUE(https->matches(*Url::parse("https://WWW.Quillmate.app:443/")));
}

}  // namespace
}  // namespace qm::config
