/*
 * Checks how qm::Url splits, normalises and writes back URLs, and the small helpers around it for
 * percent escapes, raw paths and decimal ids. Accepted forms are compared part by part, refused
 * forms only have to yield no URL, and a further test parses the written form again to show that
 * it is stable. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"

namespace {

// One input and the parts expected from it. An empty host stands for a URL that has none, and the
// origin "null" for an opaque one, as with about:blank.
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
        // Hosts as a web engine reads them: escapes decoded, numbers read as IPv4, IPv6 in its
        // shortest form, and the code points the standard allows in a domain kept.
        {"http://a{b}c`d\"e.example/", "http", "a{b}c`d\"e.example", "a{b}c`d\"e.example",
         "http://a{b}c`d\"e.example"},
        {"http://ex%41mple.com/", "http", "example.com", "example.com", "http://example.com"},
        {"http://0x7f.1:0080/", "http", "127.0.0.1", "127.0.0.1", "http://127.0.0.1"},
        {"http://2130706433/", "http", "127.0.0.1", "127.0.0.1", "http://127.0.0.1"},
        {"http://[0:0::FFFF:1.2.3.4]/", "http", "[::ffff:102:304]", "[::ffff:102:304]",
         "http://[::ffff:102:304]"},
        {"http:\\\\evil.example\\x", "http", "evil.example", "evil.example", "http://evil.example"},
        {"ht\ttp://ev\nil.example/", "http", "evil.example", "evil.example", "http://evil.example"},
        {"file://localhost/etc/hosts", "file", "", "", "null"},
        {"file://[1::8]/C:/", "file", "[1::8]", "[1::8]", "file://[1::8]"},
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
    // Port 99999 is out of range and 12a is no number. Hosts are judged after decoding, so %25,
    // %2f and %00 fail as '%', '/' and NUL. An IPv4 tail inside IPv6 needs all four numbers, which
    // [::1.2.3] lacks.
    for (const char* text :
         {"", "no-scheme", "/relative", "http://", "http://host:99999/", "http://ho st/",
          "https://host:12a/",
          // The first ':' ends the host; what follows must be a port and nothing else.
          "https://a:b:", "https://www.quillmate.app:443:", "http://[::1]x/",
          // Forbidden once decoded, invalid numbers, bad IPv6, names needing IDNA.
          "http://a%25b/", "http://a%2fb/", "http://a%00b/", "http://1.2.3.4.5/",
          "http://256.0.0.1/", "http://0xg.1/", "http://[1::1::1]/", "http://[::1.2.3]/",
          "http://\xC3\xA9.example/", "http://u@/", "file://h:1/",
          // A host announced by '@' or ':' and then left out, special scheme or not.
          "sc://@/", "sc://:/", "sc://u@:1/"}) {
        EXPECT_FALSE(qm::Url::parse(text)) << text;
    }
}

// Links to hosts outside ASCII are refused by the parser but still known to be web links.
TEST(Url, TellsTheSchemeOfALinkWhoseOnlyFaultIsAnInternationalHost) {
    EXPECT_EQ(qm::international_host_scheme("https://m\xC3\xBCller-tierbedarf.de/"), "https");
    EXPECT_EQ(qm::international_host_scheme("HTTP://\xC3\xA9.example/a?q=\xC3\xA9"), "http");
    EXPECT_EQ(qm::international_host_scheme("http://%C3%A9.example/"), "http");
    // Here only the path goes beyond ASCII, so the host is no fault and there is no scheme to
    // tell.
    EXPECT_EQ(qm::international_host_scheme("https://www.quillmate.app/\xC3\xA9"), std::nullopt);
    // Port 99999 is a second fault, so the host is no longer the only thing wrong.
    EXPECT_EQ(qm::international_host_scheme("https://\xC3\xA9.example:99999/"), std::nullopt);
    EXPECT_EQ(qm::international_host_scheme("not a url"), std::nullopt);
}

TEST(Url, EveryParsedUrlReadsBackTheSame) {
    for (const char* text : {"https://u:p@www.quillmate.app:8443/a/../b?q=1#f", "http:evil.example",
                             "file:///C:/x", "file://C:/x", "shell://localhost", "mailto:a@b",
                             "foo:////x", "http://a@b@c/", "http://[::1]:80/"}) {
        auto url = qm::Url::parse(text);
        ASSERT_TRUE(url) << text;
        // The written form must be a fixed point: if a second parse read it differently, an origin
        // decided on the first URL would not hold for its text.
        auto again = qm::Url::parse(url->str());
        ASSERT_TRUE(again) << text << " -> " << url->str();
        EXPECT_EQ(again->str(), url->str()) << text;
        EXPECT_EQ(again->origin(), url->origin()) << text;
    }
}

TEST(Url, RoundTripsAndDecodes) {
    auto url = qm::Url::parse("http://127.0.0.1:9/login?desktop=1&chrome=1&v=2.3.5");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->str(), "http://127.0.0.1:9/login?desktop=1&chrome=1&v=2.3.5");
    // Broken escapes are kept as they stand: zz are no hex digits, and %4 ends one digit early.
    EXPECT_EQ(qm::percent_decode("main%2Ejs%zz%4"), "main.js%zz%4");
    // The blank becomes %20 rather than '+', which percent_decode would have no reason to turn
    // back.
    EXPECT_EQ(qm::percent_encode_component("plugin:a|b c"), "plugin%3Aa%7Cb%20c");
}

}  // namespace

namespace {

TEST(Url, RawPathAndDecimalIds) {
    // The path runs from the first slash after the host to the first '?' or '#', with its escapes
    // left undecoded. A URL without a path gives an empty string, not "/".
    EXPECT_EQ(qm::raw_path("ipc://localhost/plugin%3Awindow%7Cclose?x#y"),
              "/plugin%3Awindow%7Cclose");
    EXPECT_EQ(qm::raw_path("http://shell.localhost"), "");
    EXPECT_EQ(qm::raw_path("shell://localhost?q"), "");
    EXPECT_EQ(qm::raw_path("/main.js#f"), "/main.js");
    EXPECT_EQ(qm::parse_u32("0"), 0u);
    EXPECT_EQ(qm::parse_u32("4294967295"), 4294967295u);
    // Only plain digits up to 4294967295 count: no sign, blank or prefix. 4294967296 is one past
    // the range, and a parser that wrapped round would read it as 0.
    for (const char* bad : {"", "4294967296", "-1", "+1", " 1", "1 ", "0x1", "12345678901"}) {
        EXPECT_FALSE(qm::parse_u32(bad)) << bad;
    }
}

}  // namespace
