// The transport that ships: https only, checked against a test authority made here by openssl,
// with the update-service stand-in speaking TLS on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/unit/updater/support.hpp"
#include "updater/updater.hpp"

// POSIX leaves this declaration to the program. It hands the child the parent's environment as it
// stands when the server is started.
extern char** environ;

namespace {
using namespace qm::updater;
using qm::Json;
namespace fs = std::filesystem;

// devserver/update_server.py with --tls, serving one release folder.
class TlsStandIn {
public:
    // Starts the server as a child process and returns once its port is known. Port 0 lets the
    // system choose a free port, which the child reports through the port file, so several servers
    // can run side by side without agreeing on numbers.
    TlsStandIn(const fs::path& dir, const fs::path& ca, const std::string& certificate)
        : m_dir(dir) {
        fs::create_directories(dir / "release");
        std::vector<std::string> args = {"python3",
                                         QM_SOURCE_DIR "/devserver/update_server.py",
                                         "--port",
                                         "0",
                                         "--port-file",
                                         (dir / "port").string(),
                                         "--offer",
                                         (dir / "release").string(),
                                         "--log",
                                         (dir / "log").string(),
                                         "--tls",
                                         (ca / (certificate + ".pem")).string(),
                                         (ca / (certificate + ".key")).string()};
        // These pointers lead into the strings of args, so args must not be changed or destroyed
        // before the spawn. The null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Output on descriptor 1 is dropped to keep the test log readable; errors on descriptor 2
        // still show.
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns the error number itself instead of setting errno, hence the
        // comparison with 0.
        int spawned = ::posix_spawnp(&m_pid, "python3", &quiet, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0)
            throw std::runtime_error("cannot start the update stand-in");
        // Waits up to 500 times 20 ms, about ten seconds, and leaves as soon as the file appears.
        for (int i = 0; i < 500 && !fs::exists(dir / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(dir / "port"))
            throw std::runtime_error("the update stand-in did not start");
        m_port = std::stoi(qm::test::read_file(dir / "port"));
    }
    // Waiting after the signal reaps the child, so no zombie stays behind and the process is gone
    // before its folder is removed.
    ~TlsStandIn() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    // The host is the bare address, so a certificate passes the host name check here if it covers
    // 127.0.0.1.
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    fs::path release() const { return m_dir / "release"; }

private:
    fs::path m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

class Tls : public ::testing::Test {
protected:
    // The keys, certificates and servers are costly to make, so they are made once and shared by
    // the tests. The order matters: the authority's files must exist before a server is started
    // with one of them.
    static void SetUpTestSuite() {
        // A proxy variable could send the loopback requests elsewhere, and a certificate variable
        // would change which authorities are trusted, so inherited values are cleared first.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            ::unsetenv(name);
        }
        s_dir = new qm::test::TempDir();
        s_key = new qm::test::MinisignKey(*s_dir / "key");
        s_ca = *s_dir / "ca";
        qm::test::run("python3 " QM_SOURCE_DIR "/devserver/test_ca.py --out " + s_ca.string());
        // The package is 100002 bytes long: the two letters and then 100000 patterned bytes.
        s_package = "MZ";
        for (int i = 0; i < 100000; ++i)
            s_package += static_cast<char>(i % 253);
        // One signature serves the three servers, since they offer the same bytes.
        std::string signature = s_key->signature_text(s_package);
        for (const char* certificate : {"server", "other-host", "self-signed"}) {
            // The map owns this pointer from the end of the loop body until TearDownTestSuite
            // deletes it.
            auto* server = new TlsStandIn(*s_dir / certificate, s_ca, certificate);
            qm::test::write_file(server->release() / "q.exe", s_package);
            // The manifest holds the server's own address, and the port in it is known only after
            // the server has started. That is why the files are written after the constructor
            // returns.
            Json manifest = {
                {"version", "2.4.0"}, {"url", server->url("/q.exe")}, {"signature", signature}};
            qm::test::write_file(server->release() / "latest.json", manifest.dump());
            s_servers[certificate] = server;
        }
    }
    // The servers go first, because their folders and logs lie inside s_dir, which is deleted
    // last.
    static void TearDownTestSuite() {
        for (auto& [name, server] : s_servers)
            delete server;
        s_servers.clear();
        delete s_key;
        delete s_dir;
    }
    // The tests set this variable for the whole process, so it is taken back even when an
    // assertion ends a test early.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Version 2.3.5 is lower than the 2.4.0 in the manifests, so a check that gets through finds
    // an update. The key matches the one that signed the package.
    static Updater make_updater(const std::string& endpoint, bool accept_invalid_certs,
                                bool accept_invalid_hostnames) {
        Json settings = {{"endpoints", {endpoint}},
                         {"pubkey", s_key->pubkey_text()},
                         {"dangerousAcceptInvalidCerts", accept_invalid_certs},
                         {"dangerousAcceptInvalidHostnames", accept_invalid_hostnames}};
        UpdaterContext context;
        context.product_name = "Quillmate";
        context.current_version = *qm::SemVer::parse("2.3.5");
        context.launch_args = {"/opt/quillmate/quillmate"};
        return Updater::create(&settings, context).value();
    }

    static inline qm::test::TempDir* s_dir;
    static inline qm::test::MinisignKey* s_key;
    static inline fs::path s_ca;
    static inline std::string s_package;
    static inline std::map<std::string, TlsStandIn*> s_servers;
};

// Trust and host name are two separate checks. The self-signed certificate passes once invalid
// certificates are accepted, while the one for another host is still refused with that setting and
// passes only with the host name setting.
TEST_F(Tls, CertificatesAreCheckedAndEachDangerousSettingWaivesOnlyItsOwnCheck) {
    // Both texts are fragments of libcurl's own error messages, so they are searched for rather
    // than compared whole.
    const char* unknown = "SSL certificate problem";
    const char* wrong_host = "no alternative certificate subject name matches target host name";
    struct Case {
        const char* certificate;
        bool trust_authority;
        bool accept_invalid_certs;
        bool accept_invalid_hostnames;
        const char* refusal;  // null when the server is accepted
    } cases[] = {
        {"server", true, false, false, nullptr},
        // The authority is nowhere in the system's store.
        {"server", false, false, false, unknown},
        {"self-signed", true, false, false, unknown},
        {"self-signed", true, true, false, nullptr},
        {"self-signed", true, false, true, unknown},
        {"other-host", true, false, false, wrong_host},
        {"other-host", true, false, true, nullptr},
        {"other-host", true, true, false, wrong_host},
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.certificate) + (c.trust_authority ? " trusted" : "") +
                            (c.accept_invalid_certs ? " invalid-certs" : "") +
                            (c.accept_invalid_hostnames ? " invalid-hostnames" : "");
        // The variable outlives a row, so it is set or cleared afresh each time; otherwise the
        // second row would still trust the authority of the first.
        if (c.trust_authority) {
            ::setenv("SSL_CERT_FILE", (s_ca / "ca.pem").c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        const TlsStandIn& server = *s_servers.at(c.certificate);
        std::string endpoint = server.url("/downloads/latest.json");
        auto updater = make_updater(endpoint, c.accept_invalid_certs, c.accept_invalid_hostnames);
        auto update = updater.check();
        if (c.refusal != nullptr) {
            ASSERT_FALSE(update) << label;
            const std::string& message = update.error().message;
            // Finding the text at position 0 means the message starts with it: the user sees the
            // failing address before the reason.
            EXPECT_EQ(message.rfind("error sending request for url (" + endpoint + "): ", 0), 0u)
                << label << ": " << message;
            EXPECT_NE(message.find(c.refusal), std::string::npos) << label << ": " << message;
            continue;
        }
        // Two layers are tested: the outer one says that the check worked, the inner one that it
        // found an update.
        ASSERT_TRUE(update) << label << ": " << update.error().message;
        ASSERT_TRUE(*update) << label;
        // The download goes the same way and its bytes verify.
        auto package = updater.download(**update, {}, {});
        ASSERT_TRUE(package) << label << ": " << package.error().message;
        EXPECT_EQ(qm::test::read_file(package->file.path()), s_package) << label;
    }
}

TEST_F(Tls, NoRedirectLeavesHttps) {
    // The manifest's endpoint and the package's address are https; the server (or whoever sits
    // on the way) sends each to plain http, where an attacker needs no certificate.
    ::setenv("SSL_CERT_FILE", (s_ca / "ca.pem").c_str(), 1);
    // This server answers 200 with the real package whatever is asked, so a redirect that was
    // followed would leave a request behind and could not pass for a network failure.
    qm::test::LocalServer plain(
        [](const qm::test::Request&) { return qm::test::reply(200, "OK", s_package); });
    const TlsStandIn& server = *s_servers.at("server");
    // A file named after the requested path plus .location makes the server answer with a redirect
    // to the address inside it.
    qm::test::write_file(server.release() / "old.json.location", plain.url("/latest.json"));
    qm::test::write_file(server.release() / "moved.exe.location", plain.url("/q.exe"));

    auto redirected_check = make_updater(server.url("/old.json"), false, false).check();
    ASSERT_FALSE(redirected_check);
    EXPECT_NE(redirected_check.error().message.find("only https is allowed"), std::string::npos)
        << redirected_check.error().message;

    // A genuine update is fetched first, then its download address is swapped for the redirecting
    // one, so that the download is tested apart from the check.
    auto update = make_updater(server.url("/downloads/latest.json"), false, false).check();
    ASSERT_TRUE(update && *update);
    (*update)->download_url = *qm::Url::parse(server.url("/moved.exe"));
    (*update)->settings.temp_root = *s_dir / "downloads";
    // The folder is fresh, which lets the last line prove that a refused download leaves nothing
    // behind.
    fs::create_directories((*update)->settings.temp_root);
    // The address comes from the update, so the endpoint given to this updater plays no part.
    auto package = make_updater(server.url("/unused"), false, false).download(**update, {}, {});
    ASSERT_FALSE(package);
    EXPECT_NE(package.error().message.find("only https is allowed"), std::string::npos)
        << package.error().message;
    // The refusal must come before the plain server is contacted, not after its answer has been
    // read.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(fs::is_empty((*update)->settings.temp_root));
}

}  // namespace
