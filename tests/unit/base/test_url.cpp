#include <gtest/gtest.h>

#include "base/url.hpp"

namespace {

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    const char* host_port;
    const char* origin;
};

TEST(Url, ParsesTheFormsThisProgramMeets) {
    const UrlCase cases[] = {
        {"https://www.quillmate.app/login?x=1#f", "https", "www.quillmate.app", "www.quillmate.app",
         "https://www.quillmate.app"},
        {"HTTPS://WWW.Quillmate.APP:443/", "https", "www.quillmate.app", "www.quillmate.app",
         "https://www.quillmate.app"},
        {"http://127.0.0.1:8080/a", "http", "127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"shell://localhost/index.html", "shell", "localhost", "localhost", "shell://localhost"},
        {"about:blank", "about", "", "", "null"},
        {"mailto:vet@example.com", "mailto", "", "", "null"},
        {"http://user:pw@evil.example/", "http", "evil.example", "evil.example",
         "http://evil.example"},
        {"http://[::1]:9/", "http", "[::1]", "[::1]:9", "http://[::1]:9"},
    };
    for (const auto& c : cases) {
        auto url = qm::Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->host_port(), c.host_port) << c.text;
        EXPECT_EQ(url->origin(), c.origin) << c.text;
    }
}

TEST(Url, RefusesMalformedInput) {
    for (const char* text : {"", "no-scheme", "/relative", "http://", "http://host:99999/",
                             "http://ho st/", "https://host:12a/"}) {
        EXPECT_FALSE(qm::Url::parse(text)) << text;
    }
}

TEST(Url, RoundTripsAndDecodes) {
    auto url = qm::Url::parse("http://127.0.0.1:9/login?desktop=1&chrome=1&v=2.3.5");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->str(), "http://127.0.0.1:9/login?desktop=1&chrome=1&v=2.3.5");
    EXPECT_EQ(qm::percent_decode("main%2Ejs%zz%4"), "main.js%zz%4");
    EXPECT_EQ(qm::percent_encode_component("plugin:a|b c"), "plugin%3Aa%7Cb%20c");
}

}  // namespace

namespace {

TEST(Url, RawPathAndDecimalIds) {
    EXPECT_EQ(qm::raw_path("ipc://localhost/plugin%3Awindow%7Cclose?x#y"),
              "/plugin%3Awindow%7Cclose");
    EXPECT_EQ(qm::raw_path("http://shell.localhost"), "");
    EXPECT_EQ(qm::raw_path("shell://localhost?q"), "");
    EXPECT_EQ(qm::raw_path("/main.js#f"), "/main.js");
    EXPECT_EQ(qm::parse_u32("0"), 0u);
    EXPECT_EQ(qm::parse_u32("4294967295"), 4294967295u);
    for (const char* bad : {"", "4294967296", "-1", "+1", " 1", "1 ", "0x1", "12345678901"}) {
        EXPECT_FALSE(qm::parse_u32(bad)) << bad;
    }
}

}  // namespace
