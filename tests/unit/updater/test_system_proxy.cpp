/*
 * Tests the choice of a proxy from a system's proxy list, the bypass list that overrules it, and
 * the environment variables that come before both. The first two are plain functions of their
 * arguments; the last test changes the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "updater/system_proxy.hpp"

namespace {

using qm::updater::pick_proxy;
using qm::updater::proxy_bypassed;

// An entry naming the scheme, in either letter case, is picked; failing that, an entry without a
// scheme serves. Entries are split at semicolons or spaces, and one for another scheme is no
// fallback.
TEST(SystemProxy, PicksTheEntryForTheScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        std::optional<std::string> expected;
    } cases[] = {
        {"proxy.clinic.local:8080", "https", "proxy.clinic.local:8080"},
        {"http=p1:80;https=p2:443", "https", "p2:443"},
        {"http=p1:80;https=p2:443", "http", "p1:80"},
        {"HTTPS=p2:443 p3:3128", "https", "p2:443"},
        {"ftp=p4:21;p3:3128", "https", "p3:3128"},
        {"ftp=p4:21", "https", std::nullopt},
        {"", "https", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_proxy(c.list, c.scheme), c.expected) << c.list << " " << c.scheme;
}

// <local> covers names without a dot. Patterns ignore case and must match the whole host, so a
// longer name that merely begins with quillmate.app is not bypassed.
TEST(SystemProxy, HonoursTheBypassList) {
    EXPECT_TRUE(proxy_bypassed("<local>", "intranet"));
    EXPECT_FALSE(proxy_bypassed("<local>", "updates.quillmate.app"));
    EXPECT_TRUE(proxy_bypassed("*.quillmate.app;10.*", "UPDATES.quillmate.app"));
    EXPECT_TRUE(proxy_bypassed("*.quillmate.app;10.*", "10.1.2.3"));
    EXPECT_FALSE(proxy_bypassed("*.quillmate.app;10.*", "quillmate.app.example.com"));
    EXPECT_FALSE(proxy_bypassed("", "intranet"));
}

#ifndef _WIN32
TEST(SystemProxy, VariablesTakePrecedenceOverTheSystem) {
    for (const char* name :
         {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        // Variables inherited from the shell would otherwise decide the result.
        unsetenv(name);
    }
    EXPECT_FALSE(qm::updater::proxy_variable_set("https://updates.quillmate.app/"));
    setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
    EXPECT_TRUE(qm::updater::proxy_variable_set("https://updates.quillmate.app/"));
    EXPECT_FALSE(qm::updater::proxy_variable_set("http://updates.quillmate.app/"));
    unsetenv("HTTPS_PROXY");
    // Linux has no proxy of its own beyond the variables.
    EXPECT_EQ(qm::updater::system_proxy_for("https://updates.quillmate.app/"), std::nullopt);
}
#endif

}  // namespace
