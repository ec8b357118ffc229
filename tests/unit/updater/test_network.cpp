// Check and download against real HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/unit/updater/support.hpp"
#include "updater/download.hpp"
#include "updater/updater.hpp"

namespace {
using namespace qm::updater;
using qm::Json;
using qm::test::LocalServer;
using qm::test::reply;
using qm::test::Request;
using qm::test::Response;
namespace fs = std::filesystem;

Response json_reply(const Json& body) {
    return reply(200, "OK", body.dump(), {"Content-Type: application/json"});
}

// Shares one signing key and one signed package among its tests, since neither changes between
// them. The members are static, which lets the server handlers use them without capturing
// anything.
class Network : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Tests decide about proxies themselves.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        // The directory comes first because the key is given a path inside it.
        s_dir = new qm::test::TempDir();
        s_key = new qm::test::MinisignKey(*s_dir / "key");
        // This must assign, not append: Download inherits this setup and runs it again on the same
        // static string. The result is 2 + 300000 = 300002 bytes. The pattern repeats every 251
        // bytes, which shares no factor with power-of-two block sizes, so a block lost or repeated
        // at such a boundary changes the content.
        s_package = "MZ";
        for (int i = 0; i < 300000; ++i)
            s_package += static_cast<char>(i % 251);
        s_signature = s_key->signature_text(s_package);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the key goes before the directory that its path lies in.
        delete s_key;
        delete s_dir;
    }

    static Updater make_updater(const std::vector<std::string>& endpoints,
                                std::function<bool(const std::string&)> refused = {}) {
        // The local servers speak plain http, so the insecure transport setting is needed for
        // their endpoints to be used. The public key belongs to `s_key`, which also makes the
        // signatures in these tests.
        Json settings = {{"endpoints", endpoints},
                         {"pubkey", s_key->pubkey_text()},
                         {"dangerousInsecureTransportProtocol", true}};
        UpdaterContext context;
        context.product_name = "Quillmate";
        // Offered versions are compared with 2.3.5, so expectations about newer or older releases
        // depend on this number.
        context.current_version = *qm::SemVer::parse("2.3.5");
        context.launch_args = {"/opt/quillmate/quillmate"};
        context.hooks.refused = std::move(refused);
        return Updater::create(&settings, context).value();
    }

    // The version text goes in as given, which lets tests offer malformed ones. The signature is
    // that of `s_package`, whatever the URL points to, so only a URL that serves those bytes can
    // pass verification.
    static Json manifest(const std::string& version, const std::string& url,
                         const std::string& key = "windows-x86_64") {
        return {{"version", version},
                {"notes", "Release notes"},
                {"pub_date", "2024-05-01T10:20:30Z"},
                {"platforms", {{key, {{"url", url}, {"signature", s_signature}}}}}};
    }

    static inline qm::test::TempDir* s_dir;
    static inline qm::test::MinisignKey* s_key;
    static inline std::string s_package;
    static inline std::string s_signature;
};

TEST_F(Network, FindsAnUpdateAndCarriesWhatTheDownloadNeeds) {
    LocalServer server([](const Request& r) {
        if (r.path == "/latest.json")
            return json_reply(manifest("v2.4.0", "https://dl.example/q.exe"));
        return reply(404, "Not Found", "");
    });
    auto updater = make_updater({server.url("/latest.json")});
    CheckOptions options;
    options.headers = {{"X-Client", "tests"}};
    options.timeout_ms = 2000;
    auto update = updater.check(options);
    // Two levels are tested here: the outer result says whether the check worked, the inner
    // optional whether it found an update. A check that finds nothing new is a success with an
    // empty inside.
    ASSERT_TRUE(update) << update.error().message;
    ASSERT_TRUE(*update);
    const AvailableUpdate& u = **update;
    EXPECT_EQ(u.version, "2.4.0");
    EXPECT_EQ(u.current_version, "2.3.5");
    EXPECT_EQ(u.body, "Release notes");
    EXPECT_EQ(format_rfc3339(*u.date).value(), "2024-05-01T10:20:30Z");
    EXPECT_EQ(u.download_url.str(), "https://dl.example/q.exe");
    EXPECT_EQ(u.signature, s_signature);
    EXPECT_EQ(u.target, "windows");
    // The raw JSON keeps the server's own `v2.4.0`, while the `version` field holds the normalized
    // number.
    EXPECT_EQ(u.raw_json["version"], "v2.4.0");
    // The update carries the options of the check, so that the download can send the same headers
    // and use the same timeout. Header names are stored in lower case: X-Client comes back as
    // `x-client`.
    EXPECT_EQ(u.settings.headers, (HeaderMap{{"x-client", "tests"}}));
    EXPECT_EQ(u.settings.timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(u.settings.pubkey, s_key->pubkey_text());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(requests[0].headers["user-agent"], "shell-updater/2.10.1");
    EXPECT_EQ(requests[0].headers["x-client"], "tests");
}

#ifdef __linux__
// Looks for the shared library among the files mapped into this process, as the kernel lists them.
// This sees libcurl only as a shared object; a copy linked statically would not show up.
bool curl_is_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libcurl.so") != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(Network, TheHttpStackIsUnloadedWhenNoSessionHoldsItAndLoadedAgainWhenNeeded) {
    LocalServer server(
        [](const Request&) { return json_reply(manifest("2.4.0", "https://dl.example/q.exe")); });
    auto updater = make_updater({server.url("/latest.json")});
    // The second round is the one that proves a reload, because the first has already unloaded the
    // library.
    for (int round = 0; round < 2; ++round) {
        auto http = make_curl_http_client();
        auto session = http->build({});
        ASSERT_TRUE(session) << session.error().message;
        EXPECT_TRUE(curl_is_mapped());
        // Only the session is dropped here, while the client in `http` lives on. The library must
        // go with the session, so the client object alone may not keep it mapped.
        session->reset();
        EXPECT_FALSE(curl_is_mapped()) << round;

        // The updater makes its own session for the check and must have released it by the time
        // the check returns, even though the result is still held here.
        auto update = updater.check({});
        ASSERT_TRUE(update && *update) << round;
        EXPECT_FALSE(curl_is_mapped()) << round;
    }
    // One request for each round's check; building a session alone sends nothing.
    EXPECT_EQ(server.requests().size(), 2u);
}
#endif

TEST_F(Network, EndpointLoopStopsMovesOnOrRemembersAsSpecified) {
    // One server answers for all the steps below, and its request log keeps growing. The counts
    // for /valid are therefore running totals, and adding or moving a step changes the numbers
    // after it.
    LocalServer server([](const Request& r) {
        if (r.path == "/204")
            return reply(204, "No Content", "", {}, false);
        if (r.path == "/500")
            return reply(500, "Internal Server Error", "oops");
        if (r.path == "/404")
            return reply(404, "Not Found", "");
        if (r.path == "/text")
            return reply(200, "OK", "this is not json");
        if (r.path == "/invalid")
            return json_reply({{"version", "2.4.0"}});
        if (r.path == "/redirect")
            return reply(302, "Found", "", {"Location: /valid"});
        // The head, then the connection ends before the body's first byte.
        if (r.path == "/broken")
            return reply(200, "OK", "", {"Content-Length: 1000"}, false);
        if (r.path == "/broken500")
            return reply(500, "Internal Server Error", "", {"Content-Length: 1000"}, false);
        return json_reply(manifest("2.4.0", "https://dl.example/q.exe"));
    });
    auto check = [&](std::vector<std::string> endpoints) {
        return make_updater(endpoints).check();
    };
    auto asked = [&](const std::string& path) {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == path;
        return n;
    };

    // A 204 is a definite answer that there is no update. It ends the loop successfully, so the
    // second endpoint is not asked.
    auto no_update = check({server.url("/204"), server.url("/valid")});
    ASSERT_TRUE(no_update) << no_update.error().message;
    EXPECT_FALSE(*no_update);
    EXPECT_EQ(asked("/valid"), 0u);

    std::string unreachable = "http://127.0.0.1:" + std::to_string(qm::test::closed_port()) + "/x";
    // The connection error is remembered, and the 500 that follows does not replace it: the final
    // message still names the unreachable URL.
    auto first_error = check({unreachable, server.url("/500")});
    ASSERT_FALSE(first_error);
    EXPECT_NE(first_error.error().message.find(unreachable), std::string::npos)
        << first_error.error().message;

    // A failure status only moves the check on to the next endpoint. This is the first request
    // that reaches /valid.
    auto second = check({server.url("/404"), server.url("/valid")});
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->version, "2.4.0");

    // A success whose body is not JSON ends the check at once, even with a good endpoint next in
    // line. The count for /valid stays at 1.
    auto text = check({server.url("/text"), server.url("/valid")});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message.rfind("error decoding response body", 0), 0u);
    EXPECT_EQ(asked("/valid"), 1u);

    // JSON that parses but makes no valid manifest is treated more mildly than broken JSON: the
    // error is kept, the loop goes on, and a later good endpoint wins. The kept error comes out
    // only when no endpoint succeeds, as the second check shows.
    auto after_invalid = check({server.url("/invalid"), server.url("/valid")});
    ASSERT_TRUE(after_invalid && *after_invalid);
    auto only_invalid = check({server.url("/invalid"), server.url("/404")});
    ASSERT_FALSE(only_invalid);
    EXPECT_EQ(only_invalid.error().message, "the `url` field was not set on the updater response");

    // Failure statuses leave no error to remember, so a list made only of them ends with the
    // general text.
    auto nothing = check({server.url("/500"), server.url("/404")});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "Could not fetch a valid release JSON from the remote");

    // The redirect is followed to /valid, which brings its count to 3: one after the 404, one
    // after the invalid manifest and this one.
    auto redirected = check({server.url("/redirect")});
    ASSERT_TRUE(redirected && *redirected) << (redirected ? "" : redirected.error().message);

    // A success whose body cannot be read ends the check with the read error, even when not a
    // byte of it came; a failure status with a broken body is just a failure status.
    auto broken = check({server.url("/broken"), server.url("/valid")});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find(server.url("/broken")), std::string::npos)
        << broken.error().message;
    EXPECT_EQ(asked("/valid"), 3u);
    auto broken_failure = check({server.url("/broken500"), server.url("/404")});
    ASSERT_FALSE(broken_failure);
    EXPECT_EQ(broken_failure.error().message,
              "Could not fetch a valid release JSON from the remote");
}

TEST_F(Network, ResponsesAreReadOnlyUpToTheirLimit) {
    // The limit is 4 * 1024 * 1024 = 4194304 bytes. The endless body has 5 << 20 = 5242880 spaces
    // before its JSON, so it crosses the limit before there is anything to parse, and only
    // counting the bytes received can reveal it.
    const std::string too_large = "the update response is larger than the limit of 4194304 bytes";
    LocalServer server([](const Request& r) {
        // Valid JSON after 5 MiB of white space, with no length announced.
        if (r.path == "/endless")
            return reply(200, "OK", std::string(5 << 20, ' ') + "{}", {}, false);
        // A length far beyond the limit, announced by a server that then waits.
        Response announced = reply(200, "OK", "{", {"Content-Length: 1073741824"}, false);
        announced.stall = std::chrono::seconds(5);
        return announced;
    });
    // The announced case stalls for 5 seconds after one byte, so finishing in under 3 shows that
    // the length header alone is enough to refuse it. An oversized response also ends the whole
    // check, which is why /never must not be requested.
    for (const char* path : {"/endless", "/announced"}) {
        auto start = std::chrono::steady_clock::now();
        auto result = make_updater({server.url(path), server.url("/never")}).check();
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().message, too_large) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
    }
    for (const auto& r : server.requests())
        EXPECT_NE(r.path, "/never");
}

TEST_F(Network, ManifestsNestedTooDeepAreRefusedNotFollowed) {
    // An unknown member nests `arrays` arrays inside the manifest object.
    LocalServer server([](const Request& r) {
        // The path carries the number of arrays: /100 asks for a hundred.
        size_t arrays = std::stoul(r.path.substr(1));
        std::string text = manifest("2.4.0", "https://dl.example/q.exe").dump();
        // Position 1 is just after the opening brace, so the manifest stays valid JSON. For one
        // array the text starts with {"x":[], and the usual members follow.
        text.insert(1, "\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",");
        return reply(200, "OK", text, {"Content-Type: application/json"});
    });
    // The manifest object is itself a level. With the limit of 128, 127 arrays make exactly 128
    // levels and pass, while 128 arrays make 129 and fail. The last count adds about 400000 bytes,
    // well below the 4 MiB response limit, so it is the depth rule that has to stop it.
    for (size_t arrays :
         {size_t{1}, size_t{100}, qm::kMaxJsonDepth - 1, qm::kMaxJsonDepth, size_t{200000}}) {
        auto result = make_updater({server.url("/" + std::to_string(arrays))}).check();
        if (arrays < qm::kMaxJsonDepth) {
            ASSERT_TRUE(result && *result) << arrays;
        } else {
            ASSERT_FALSE(result) << arrays;
            EXPECT_EQ(result.error().message,
                      "error decoding response body: JSON nested deeper than 128 levels");
        }
    }
}

TEST_F(Network, ClientsRefuseTimeoutsOutsideTheirRange) {
    auto http = make_curl_http_client();
    // 2147483648 is one more than a signed 32-bit integer holds. The last value is 2^32 + 500,
    // which would turn into a plausible 500 if it were cut to 32 bits, so the range has to be
    // checked before any narrowing.
    for (long long ms : {0LL, -1LL, 2147483648LL, 4294967296LL + 500}) {
        HttpClientConfig config;
        config.timeout = std::chrono::milliseconds(ms);
        auto session = http->build(config);
        ASSERT_FALSE(session) << ms;
        EXPECT_EQ(session.error().message, "builder error: invalid timeout of " +
                                               std::to_string(ms) +
                                               " ms: it must be from 1 to 2147483647 milliseconds");
    }
    // The upper bound itself is still allowed.
    HttpClientConfig longest;
    longest.timeout = std::chrono::milliseconds(2147483647);
    EXPECT_TRUE(http->build(longest));
}

TEST_F(Network, VersionRulesAndPlatformEntries) {
    // The handler reads `current` by reference, so each step sets the manifest before it calls
    // check. It is assigned only between checks, since the server answers on behalf of a call that
    // is still waiting.
    Json current;
    LocalServer server([&](const Request&) { return json_reply(current); });
    auto updater = make_updater({server.url("/latest.json")});
    // `newer_only` is the expected outcome without downgrades, `any_different` the one with them.
    // Build metadata counts here: 2.3.5+2 is newer than 2.3.5, though SemVer precedence ignores
    // it. 2.3.5-beta.1 comes before 2.3.5, so it needs downgrades allowed, and the identical
    // version is offered in neither case.
    struct Case {
        const char* offered;
        bool newer_only;
        bool any_different;
    } cases[] = {
        {"2.4.0", true, true},         {"2.3.5+2", true, true}, {"2.3.5", false, false},
        {"2.3.5-beta.1", false, true}, {"2.3.4", false, true},  {"v2.3.6-rc.1", true, true},
    };
    for (const auto& c : cases) {
        current = manifest(c.offered, "https://dl.example/q.exe");
        for (bool allow : {false, true}) {
            CheckOptions options;
            options.allow_downgrades = allow;
            auto result = updater.check(options);
            ASSERT_TRUE(result) << c.offered << ": " << result.error().message;
            EXPECT_EQ(result->has_value(), allow ? c.any_different : c.newer_only) << c.offered;
        }
    }
    // No entry for this platform fails even when the version would not apply.
    current = manifest("2.3.5", "https://dl.example/q.exe", "linux-x86_64");
    // The platform entry is chosen before the versions are compared. Version 2.3.5 would give no
    // update anyway, yet the absent entry is reported as an error.
    auto missing = updater.check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("None of the fallback platforms", 0), 0u);
    // Naming the target finds the entry, and then the version rule decides: 2.3.5 equals the
    // current version, so there is no update even with downgrades allowed.
    CheckOptions linux_target;
    linux_target.target = "linux-x86_64";
    linux_target.allow_downgrades = true;
    EXPECT_FALSE(updater.check(linux_target).value());

    current = {{"version", "2.4.0"}, {"url", "https://dl.example/dyn.exe"}, {"signature", "S"}};
    auto dynamic = updater.check();
    ASSERT_TRUE(dynamic && *dynamic);
    EXPECT_EQ((*dynamic)->download_url.str(), "https://dl.example/dyn.exe");

    current = manifest("2.03.5", "https://dl.example/q.exe");
    EXPECT_EQ(updater.check().error().message, "invalid leading zero in minor version number");

    // A release that failed to start here is offered to no caller, the page's included; a newer
    // one is.
    auto refusing = make_updater({server.url("/latest.json")},
                                 [](const std::string& version) { return version == "2.4.0"; });
    // Both values of the option matter because 2.4.0 passes the version rule either way; only the
    // hook can hold it back. The hook is given the version number and answers for that release
    // alone, so 2.4.1 still comes through.
    for (bool allow : {false, true}) {
        CheckOptions options;
        options.allow_downgrades = allow;
        current = manifest("2.4.0", "https://dl.example/q.exe");
        EXPECT_FALSE(refusing.check(options).value());
        current = manifest("2.4.1", "https://dl.example/q.exe");
        EXPECT_TRUE(refusing.check(options).value());
    }
}

TEST_F(Network, EndpointTemplatesAreFilledIn) {
    LocalServer server([](const Request&) { return reply(204, "No Content", "", {}, false); });
    auto updater = make_updater(
        {server.url("/{{target}}/{{arch}}/{{current_version}}/latest.json?kind={{bundle_type}}")});
    // A 204 is enough here, because a check without an update is still a success and only the
    // requested paths matter.
    ASSERT_TRUE(updater.check());
    CheckOptions options;
    // The caller's target replaces {{target}} alone. Architecture, version and installer kind
    // still describe the running installation.
    options.target = "beta";
    ASSERT_TRUE(updater.check(options));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/windows/x86_64/2.3.5/latest.json?kind=nsis");
    EXPECT_EQ(requests[1].path, "/beta/x86_64/2.3.5/latest.json?kind=nsis");
}

TEST_F(Network, ProxiesAreUsedWhenAskedOrNamedByTheEnvironment) {
    LocalServer server([](const Request&) { return reply(204, "No Content", "", {}, false); });
    qm::test::LocalProxy proxy;
    auto updater = make_updater({server.url("/latest.json")});
    CheckOptions options;
    // The suite setup has cleared the proxy variables, so this first check can reach the proxy
    // only through the option.
    options.proxy = proxy.url();
    ASSERT_TRUE(updater.check(options));
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    auto through_env = updater.check();
    ::unsetenv("HTTP_PROXY");
    // The variable is already unset at this point, so a failing assertion cannot leave it behind
    // for later tests. libcurl by itself reads only the lower-case `http_proxy`, so the upper-case
    // name works only if the updater looks it up.
    ASSERT_TRUE(through_env) << through_env.error().message;
    // A plain http proxy is sent the full URL, not just the path, so both entries equal the
    // endpoint. The server's count of 2 shows that the proxy passed the requests on.
    EXPECT_EQ(proxy.targets(),
              (std::vector<std::string>{server.url("/latest.json"), server.url("/latest.json")}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Network, TimeoutEndsAStalledRequest) {
    LocalServer server([](const Request&) {
        // The headers and the first 11 of 1000 announced bytes arrive before the stall. The
        // timeout must therefore cover the body too, not only the wait for a response.
        Response r = reply(200, "OK", "{\"version\":", {"Content-Length: 1000"}, false);
        r.stall = std::chrono::seconds(5);
        return r;
    });
    auto updater = make_updater({server.url("/latest.json")});
    CheckOptions options;
    options.timeout_ms = 300;
    auto start = std::chrono::steady_clock::now();
    auto result = updater.check(options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    // Leaving out the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(result.error().message.find("imed out"), std::string::npos) << result.error().message;
}

// Downloads from hand-made updates without a check first, so a test controls the URL, the
// signature and the limits directly.
class Download : public Network {
protected:
    // What the callbacks saw. `events` keeps their order, `bytes` adds up the chunk sizes, and
    // `totals` has the announced length as given with each chunk.
    struct Observed {
        std::vector<std::string> events;
        uint64_t bytes = 0;
        std::vector<std::optional<uint64_t>> totals;
    };

    qm::Result<DownloadedPackage> download(const std::string& url, Observed& seen,
                                           const std::string& signature = s_signature,
                                           uint64_t limit = UpdaterLimits{}.package_bytes) {
        // The endpoint only satisfies the settings. No check is made, so nothing connects to it.
        auto updater = make_updater({"http://127.0.0.1:1/unused"});
        AvailableUpdate update;
        update.download_url = *qm::Url::parse(url);
        update.signature = signature;
        update.version = "2.4.0";
        update.settings.product_name = "Quillmate";
        // The local server speaks plain http, as an insecure-transport build allows.
        update.settings.https_only = false;
        update.settings.pubkey = s_key->pubkey_text();
        update.settings.timeout = std::chrono::milliseconds(2000);
        update.settings.limits.package_bytes = limit;
        update.settings.limits.retry_pause = std::chrono::milliseconds(10);
        auto result = updater.download(
            update,
            [&](size_t n, std::optional<uint64_t> total) {
                // Successive chunks are recorded as one event, because how many there are depends
                // on how the network splits the data. `bytes` and `totals` are still updated for
                // each chunk.
                if (seen.events.empty() || seen.events.back() != "chunk")
                    seen.events.push_back("chunk");
                seen.bytes += n;
                seen.totals.push_back(total);
            },
            [&] { seen.events.push_back("finished"); });
        // Added after the download has returned, so the outcome is the last event, and "finished"
        // before "error" means that the transfer completed but the package was refused.
        seen.events.push_back(result ? "ok" : "error");
        return result;
    }
};

TEST_F(Download, ReportsProgressThenVerifies) {
    LocalServer server([](const Request& r) {
        if (r.path == "/pkg")
            return reply(200, "OK", s_package);
        if (r.path == "/partial")
            return reply(206, "Partial Content", s_package);
        if (r.path == "/203")
            return reply(203, "Non-Authoritative Information", s_package);
        if (r.path == "/plus")
            return reply(200, "OK", s_package,
                         {"Content-Length: +" + std::to_string(s_package.size())}, false);
        if (r.path == "/nolength")
            return reply(200, "OK", s_package, {}, false);
        if (r.path == "/redirect")
            return reply(302, "Found", "", {"Location: /pkg"});
        // Flips one bit and leaves the length alone, so only the signature can reveal the change.
        std::string tampered = s_package;
        tampered[5000] ^= 1;
        return reply(200, "OK", tampered);
    });
    // Any of these success statuses will do, not just 200, and a redirect is followed. For /plus
    // the length header reads +300002, which must still be reported as the total.
    for (const char* path : {"/pkg", "/partial", "/203", "/plus", "/redirect"}) {
        Observed seen;
        auto package = download(server.url(path), seen);
        ASSERT_TRUE(package) << path << ": " << package.error().message;
        EXPECT_EQ(qm::test::read_file(package->file.path()), s_package) << path;
        EXPECT_EQ(seen.events, (std::vector<std::string>{"chunk", "finished", "ok"})) << path;
        EXPECT_EQ(seen.bytes, s_package.size());
        for (auto total : seen.totals)
            EXPECT_EQ(total, s_package.size()) << path;
    }
    Observed unknown;
    // Without a length header the body ends when the connection closes. Progress then has no
    // total, but the byte count is still complete.
    ASSERT_TRUE(download(server.url("/nolength"), unknown));
    for (auto total : unknown.totals)
        EXPECT_EQ(total, std::nullopt);
    EXPECT_EQ(unknown.bytes, s_package.size());

    // A tampered package is reported complete first, then refused.
    Observed tampered;
    auto refused = download(server.url("/tampered"), tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The signature verification failed");
    EXPECT_EQ(tampered.events, (std::vector<std::string>{"chunk", "finished", "error"}));

    Observed legacy;
    EXPECT_TRUE(download(server.url("/pkg"), legacy, s_key->signature_text(s_package, true)));

    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].headers["accept"], "application/octet-stream");
    EXPECT_EQ(requests[0].headers["user-agent"], "shell-updater/2.10.1");
}

TEST_F(Download, InstallsOnlyTheReleaseTheSignatureNames) {
    // The manifest is the server's word; the signed comment is the release owner's. Each row
    // is served as a manifest and its package, then checked and downloaded as the shell does.
    struct Case {
        const char* comment;
        const char* version;
        const char* key;
        const char* error;  // empty: verified
    } cases[] = {
        {"Quillmate 2.4.0 windows-x86_64-nsis", "2.4.0", "windows-x86_64-nsis", ""},
        {"Quillmate 2.4.0 windows-x86_64-msi", "2.4.0", "windows-x86_64", ""},
        {"Quillmate 2.1.0 windows-x86_64-nsis", "9.9.9", "windows-x86_64",
         "the package is signed as \"Quillmate 2.1.0 windows-x86_64-nsis\", but was offered as "
         "\"Quillmate 9.9.9 windows-x86_64\""},
        {"Quillmate 2.4.0 linux-x86_64-nsis", "2.4.0", "windows-x86_64",
         "the package is signed as \"Quillmate 2.4.0 linux-x86_64-nsis\", but was offered as "
         "\"Quillmate 2.4.0 windows-x86_64\""},
        {"Quillmate 2.4.0 windows-x86_64-msi", "2.4.0", "windows-x86_64-nsis",
         "the package is signed as \"Quillmate 2.4.0 windows-x86_64-msi\", but was offered as "
         "\"Quillmate 2.4.0 windows-x86_64-nsis\""},
        {"Quillmate 2.4.0+1 windows-x86_64-nsis", "2.4.0", "windows-x86_64",
         "the package is signed as \"Quillmate 2.4.0+1 windows-x86_64-nsis\", but was offered as "
         "\"Quillmate 2.4.0 windows-x86_64\""},
        {"timestamp:1700000000\tfile:pkg\thashed", "2.4.0", "windows-x86_64",
         "the signed comment \"timestamp:1700000000\tfile:pkg\thashed\" does not name a "
         "release as \"<product> <version> <os>-<arch>-<kind>\""},
        {"Quillmate  2.4.0 windows-x86_64-nsis", "2.4.0", "windows-x86_64",
         "the signed comment \"Quillmate  2.4.0 windows-x86_64-nsis\" does not name a release "
         "as \"<product> <version> <os>-<arch>-<kind>\""},
    };
    for (const auto& c : cases) {
        Json offer = manifest(c.version, "", c.key);
        // Each row signs the same package bytes and varies only the signed comment. A refusal
        // therefore comes from the named release, not from a bad signature.
        std::string signature = s_key->signature_text(s_package, false, c.comment);
        LocalServer server([&](const Request& r) {
            // The manifest's URL is built from the Host header, because the handler is written
            // before the server exists and its port is known.
            if (r.path == "/pkg")
                return reply(200, "OK", s_package);
            Json m = offer;
            m["platforms"][c.key]["signature"] = signature;
            m["platforms"][c.key]["url"] = "http://" + r.headers.at("host") + "/pkg";
            return json_reply(m);
        });
        // A key without an installer kind accepts any kind, so the msi package passes as
        // `windows-x86_64`. With a kind in the key, both must match. Versions must agree down to
        // the build metadata: 2.4.0+1 is not 2.4.0. The last two comments do not even split into a
        // release name, one of them only because of a doubled space.
        auto updater = make_updater({server.url("/latest.json")});
        auto update = updater.check();
        ASSERT_TRUE(update && *update) << c.comment;
        // Both callbacks may be null when the caller wants no progress.
        auto package = updater.download(**update, nullptr, nullptr);
        if (*c.error == '\0') {
            ASSERT_TRUE(package) << c.comment << ": " << package.error().message;
            // The release identity returned with the package prints exactly as the signed comment
            // did.
            EXPECT_EQ(package->identity.str(), c.comment);
        } else {
            ASSERT_FALSE(package) << c.comment;
            EXPECT_EQ(package.error().message, c.error);
        }
    }
}

TEST_F(Download, FailsOnStatusesOutsideSuccessWithTheirReason) {
    LocalServer server([](const Request& r) {
        if (r.path == "/304")
            return reply(304, "Not Modified", "", {}, false);
        if (r.path == "/404")
            return reply(404, "Nope", "missing");
        return reply(599, "Whatever", "");
    });
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"/304", "Download request failed with status: 304 Not Modified"},
        {"/404", "Download request failed with status: 404 Not Found"},
        {"/599", "Download request failed with status: 599 <unknown status code>"},
    };
    // The reason comes from the updater's own table, not from the server: the 404 was sent as
    // "Nope" and is reported as "Not Found". 599 is not in the table and gets the placeholder
    // text.
    for (const auto& c : cases) {
        Observed seen;
        auto result = download(server.url(c.path), seen);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // A failure status reports neither progress nor completion, although the 404 does have a
        // body.
        EXPECT_EQ(seen.events, std::vector<std::string>{"error"});
    }
}

TEST_F(Download, EndsAtTheSizeLimitOrABrokenBody) {
    LocalServer server([](const Request& r) {
        if (r.path == "/pkg")
            return reply(200, "OK", s_package);
        if (r.path == "/nolength")
            return reply(200, "OK", s_package, {}, false);
        if (r.path == "/broken")
            return reply(200, "OK", "", {"Content-Length: 1000"}, false);
        // Announces more than any limit, then waits: nothing should wait with it.
        Response announced = reply(200, "OK", "MZ", {"Content-Length: 1099511627776"}, false);
        announced.stall = std::chrono::seconds(5);
        return announced;
    });
    // One byte less than the package: 300002 - 1 = 300001.
    const uint64_t limit = s_package.size() - 1;
    const std::string too_large =
        "the update package is larger than the limit of " + std::to_string(limit) + " bytes";
    // The limit is inclusive, so a package of exactly that size passes. An announced length beyond
    // it is refused before the first chunk. Without a length the excess shows only while reading,
    // so chunks are reported before the error. The huge announcement is 1 TiB against the default
    // of 1 GiB, and the broken body tests the other way to end early.
    struct Case {
        const char* path;
        uint64_t limit;
        std::string message;
        std::vector<std::string> events;
    } cases[] = {
        {"/pkg", s_package.size(), "", {"chunk", "finished", "ok"}},
        {"/pkg", limit, too_large, {"error"}},
        {"/nolength", limit, too_large, {"chunk", "error"}},
        {"/announced",
         UpdaterLimits{}.package_bytes,
         "the update package is larger than the limit of 1073741824 bytes",
         {"error"}},
        {"/broken", UpdaterLimits{}.package_bytes, "transfer closed", {"error"}},
    };
    for (const auto& c : cases) {
        Observed seen;
        auto start = std::chrono::steady_clock::now();
        auto result = download(server.url(c.path), seen, s_signature, c.limit);
        // The announcing server stalls for 5 seconds, so staying below 2 shows that nothing waited
        // for its body.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
        EXPECT_EQ(seen.events, c.events) << c.path;
        // The chunk that would cross the limit is not reported, so progress stays within it.
        EXPECT_LE(seen.bytes, c.limit) << c.path;
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.path << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_NE(result.error().message.find(c.message), std::string::npos)
                << c.path << ": " << result.error().message;
        }
    }
}

TEST_F(Download, EmptyBodyFinishesOnceAndVerificationDecides) {
    LocalServer server([](const Request&) { return reply(200, "OK", ""); });
    Observed seen;
    // Signs the empty string, so that a zero-byte package is a valid one. There is no chunk to
    // report, but completion is still signalled once.
    auto result = download(server.url("/empty"), seen, s_key->signature_text(""));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(seen.events, (std::vector<std::string>{"finished", "ok"}));
    // The default signature belongs to `s_package`, so the same empty body must now be refused.
    // Emptiness is neither an error nor a pass in itself.
    Observed wrong;
    EXPECT_EQ(download(server.url("/empty"), wrong).error().message,
              "The signature verification failed");
}

// Waits as a stalled server does, until the test ends or `limit` passes.
void hold(const std::atomic<bool>& stop, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Polls `stop` every 10 milliseconds, so the server can shut down soon after the client gives
    // up instead of sleeping through the whole limit.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Builds only the response head, up to the blank line. No length is added, so a script can promise
// more bytes than it goes on to send, which is how the cut transfers below are made.
std::string head_of(int status, const char* reason, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& header : headers)
        out += header + "\r\n";
    return out + "Connection: close\r\n\r\n";
}

TEST_F(Download, StalledTransfersEndWithinTheirBoundAndDroppedOnesResume) {
    // Small bounds: under 1000 bytes a second for a second ends a transfer; one more try
    // follows after a short pause.
    const std::string length = "Content-Length: " + std::to_string(s_package.size());
    // Whole-number half of 300002, so resumed requests are expected to ask for "bytes=150001-".
    const size_t half = s_package.size() / 2;
    auto whole = [&](int fd) {
        qm::test::send_all(fd, head_of(200, "OK", {length, "ETag: \"v1\""}) + s_package);
    };
    auto cut_at_half = [&](int fd, const std::vector<std::string>& headers) {
        // The head promises all 300002 bytes but only the first 150001 follow. When the script
        // returns, the client is left with an incomplete body.
        std::vector<std::string> all = headers;
        all.push_back(length);
        qm::test::send_all(fd, head_of(200, "OK", all) + s_package.substr(0, half));
    };
    // The rest from where the request asks, as a server that can resume sends it.
    auto rest = [&](int fd, const Request& r, size_t start_shown) {
        // Skips the six characters of "bytes=" and reads up to the dash. `start_shown` is passed
        // separately so that a case can announce a different start from the one requested; the
        // body still begins at `from`.
        size_t from = std::stoul(r.headers.at("range").substr(6));
        qm::test::send_all(
            fd,
            head_of(
                206, "Partial Content",
                {"Content-Range: bytes " + std::to_string(start_shown) + "-" +
                     std::to_string(s_package.size() - 1) + "/" + std::to_string(s_package.size()),
                 "Content-Length: " + std::to_string(s_package.size() - from), "ETag: \"v1\""}) +
                s_package.substr(from));
    };
    // A script receives the socket, the request, the request's number counted from zero, and the
    // flag that tells it to stop. Requests are numbered per case, since each case has its own
    // server.
    struct Case {
        const char* name;
        qm::test::ScriptedServer::Script script;
        const char* error;  // null: completes with the whole package
        // What each request asked for: its Range header, or "" for the whole package.
        std::vector<std::string> ranges;
    } cases[] = {
        {"no headers",
         [&](int, const Request&, size_t, const auto& stop) { hold(stop); },
         "too slow",
         {"", ""}},
        {"headers then silence",
         [&](int fd, const Request&, size_t, const auto& stop) {
             // The head arrives promptly here, so the speed bound has to cover the body as well as
             // the wait for a response.
             qm::test::send_all(fd, head_of(200, "OK", {length}));
             hold(stop);
         },
         "too slow",
         {"", ""}},
        {"one byte every two seconds",
         [&](int fd, const Request&, size_t, const auto& stop) {
             // Some data does keep arriving, so a rule that only looked for complete silence could
             // miss this one. At one byte in two seconds it is far below 1000 bytes a second. The
             // second try asks for the whole package because the head offers no validator.
             qm::test::send_all(fd, head_of(200, "OK", {length}));
             for (size_t i = 0; i < s_package.size() && !stop; ++i) {
                 qm::test::send_all(fd, s_package.substr(i, 1));
                 hold(stop, std::chrono::seconds(2));
             }
         },
         "too slow",
         {"", ""}},
        {"cut at half, the server resumes",
         [&](int fd, const Request& r, size_t nth, const auto&) {
             if (nth == 0)
                 return cut_at_half(fd, {"ETag: \"v1\"", "Accept-Ranges: bytes"});
             // The If-Range header must return the ETag of the first response. It lets the server
             // send the rest only if the package is still the same, and the whole of it otherwise.
             if (r.headers.contains("range") && r.headers.at("if-range") == "\"v1\"")
                 return rest(fd, r, half);
             whole(fd);
         },
         nullptr,
         {"", "bytes=" + std::to_string(half) + "-"}},
        // More cuts than tries after failures: each try moved the package forward.
        {"cut at every quarter, the server resumes",
         [&](int fd, const Request& r, size_t nth, const auto&) {
             // A quarter is 300002 / 4 = 75000 bytes, so the requests start at 0, 75000, 150000
             // and 225000. The last answer carries the remaining 75002 bytes.
             size_t quarter = s_package.size() / 4;
             if (nth == 0) {
                 qm::test::send_all(fd, head_of(200, "OK", {length, "ETag: \"v1\""}) +
                                            s_package.substr(0, quarter));
                 return;
             }
             // The start is taken from the request, so a client that lost count would receive
             // other bytes and ask for other ranges than the row expects.
             size_t from = std::stoul(r.headers.at("range").substr(6));
             size_t to = nth < 3 ? from + quarter : s_package.size();
             qm::test::send_all(
                 fd, head_of(206, "Partial Content",
                             {"Content-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(s_package.size() - 1) + "/" +
                                  std::to_string(s_package.size()),
                              "Content-Length: " + std::to_string(s_package.size() - from),
                              "ETag: \"v1\""}) +
                         s_package.substr(from, to - from));
         },
         nullptr,
         {"", "bytes=" + std::to_string(s_package.size() / 4) + "-",
          "bytes=" + std::to_string(2 * (s_package.size() / 4)) + "-",
          "bytes=" + std::to_string(3 * (s_package.size() / 4)) + "-"}},
        {"cut at half, the server cannot resume",
         [&](int fd, const Request&, size_t nth, const auto&) {
             // Last-Modified serves as a validator too, so a range is requested. The server
             // answers 200 with the whole package, and the client must then start again from byte
             // 0; appending this body to its half would spoil the file.
             if (nth == 0)
                 return cut_at_half(fd, {"Last-Modified: Tue, 01 Dec 2026 09:00:00 GMT"});
             whole(fd);
         },
         nullptr,
         {"", "bytes=" + std::to_string(half) + "-"}},
        {"cut at half, the server answers from the wrong byte",
         [&](int fd, const Request& r, size_t nth, const auto&) {
             // The part is announced as starting at byte 0 although 150001 was asked for, so it
             // cannot be joined to the half already received. The third request, without a range,
             // fetches everything anew.
             if (nth == 0)
                 return cut_at_half(fd, {"ETag: \"v1\""});
             if (r.headers.contains("range"))
                 return rest(fd, r, 0);
             whole(fd);
         },
         nullptr,
         {"", "bytes=" + std::to_string(half) + "-", ""}},
        {"cut at half, no validator to resume by",
         [&](int fd, const Request&, size_t nth, const auto&) {
             // With neither ETag nor Last-Modified there is no way to tell whether the package
             // changed between requests, so the second one asks for all of it.
             if (nth == 0)
                 return cut_at_half(fd, {});
             whole(fd);
         },
         nullptr,
         {"", ""}},
    };
    for (const auto& c : cases) {
        qm::test::ScriptedServer server(c.script);
        qm::test::TempDir temp;
        auto updater = make_updater({"http://127.0.0.1:1/unused"});
        AvailableUpdate update;
        update.download_url = *qm::Url::parse(server.url("/pkg"));
        update.signature = s_signature;
        update.version = "2.4.0";
        update.settings.product_name = "Quillmate";
        update.settings.https_only = false;
        update.settings.pubkey = s_key->pubkey_text();
        // A separate root for each case, so that the check for an empty directory sees only what
        // this download left there.
        update.settings.temp_root = temp.path();
        update.settings.limits.low_speed_bytes = 1000;
        update.settings.limits.low_speed_period = std::chrono::seconds(1);
        // One retry means two tries for a transfer that makes no progress. The quarter case is cut
        // three times and still completes, so a try that gained bytes must not use up the
        // allowance.
        update.settings.limits.package_retries = 1;
        update.settings.limits.retry_pause = std::chrono::milliseconds(50);
        uint64_t reported = 0;
        auto start = std::chrono::steady_clock::now();
        auto package = updater.download(
            update, [&](size_t n, std::optional<uint64_t>) { reported += n; }, nullptr);
        auto took = std::chrono::steady_clock::now() - start;
        // Two tries of a second and a bit each; far more only if nothing bounds them.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
        // Requests without a range are recorded as an empty string, so the list shows how many
        // requests were made as well as where each one started.
        std::vector<std::string> ranges;
        for (const auto& r : server.requests())
            ranges.push_back(r.headers.contains("range") ? r.headers.at("range") : "");
        EXPECT_EQ(ranges, c.ranges) << c.name;
        if (c.error != nullptr) {
            ASSERT_FALSE(package) << c.name;
            EXPECT_NE(package.error().message.find(c.error), std::string::npos)
                << c.name << ": " << package.error().message;
            // Nothing of a failed download stays behind.
            EXPECT_TRUE(fs::is_empty(temp.path())) << c.name;
            continue;
        }
        ASSERT_TRUE(package) << c.name << ": " << package.error().message;
        EXPECT_EQ(qm::test::read_file(package->file.path()), s_package) << c.name;
        EXPECT_EQ(package->file.size(), s_package.size()) << c.name;
        // Compares the text; a plain == on the name would compare pointers. The count is checked
        // only for this row, where 150001 bytes from the first response and 150001 from the second
        // must add up to 300002.
        if (std::string_view(c.name) == "cut at half, the server resumes") {
            EXPECT_EQ(reported, s_package.size()) << "a resumed transfer reports each byte once";
        }
    }
}

TEST(ContentRange, GivesTheFirstByteOfAPart) {
    EXPECT_EQ(content_range_start("bytes 100-299/300"), 100u);
    EXPECT_EQ(content_range_start("bytes 0-0/*"), 0u);
    for (const char* bad : {"bytes */300", "bytes -5/300", "bytes +1-2/3", "items 1-2/3", ""})
        EXPECT_EQ(content_range_start(bad), std::nullopt) << bad;
}

// One leading plus is allowed; spaces, a minus, trailing letters and a plus without digits are
// not. The largest 64-bit value passes, and one more gives no length instead of wrapping round to
// 0.
TEST(ContentLength, FollowsTheProgressRule) {
    struct Case {
        const char* value;
        std::optional<uint64_t> length;
    } cases[] = {
        {"1200", 1200},
        {"+1200", 1200},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {" 12", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
