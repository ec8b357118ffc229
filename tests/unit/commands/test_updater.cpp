// The updater's page commands against the update-service stand-in (devserver/update_server.py)
// with releases signed by Debian's minisign, on the in-process backend with two web views.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "bridge/channel.hpp"
#include "bridge/commands.hpp"
#include "bridge/replies.hpp"
#include "commands/updater.hpp"
#include "shell/fake/fake_backend.hpp"
#include "tests/unit/support/two_window_app.hpp"
#include "tests/unit/updater/support.hpp"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using bridge::InvokeReply;

const std::string kLocalPage = "shell://localhost/index.html";

// The stand-in, started on a free port with its release folder; killed at the end.
class UpdateService {
public:
    // Returns once the server has written its port file, or after the wait below runs out. `parts`
    // is the number of pieces a package is sent in.
    UpdateService(const fs::path& work, const fs::path& release, int parts) {
        fs::path port_file = work / "port";
        // `exec` makes the background shell become the Python process, so the pid printed by `echo
        // $!` is the server's own and the destructor's signal reaches it. The redirection keeps
        // the server's output out of the pipe that carries the pid.
        std::string command = "exec python3 '" QM_SOURCE_DIR
                              "/devserver/update_server.py' --port 0" +
                              std::string(" --port-file '") + port_file.string() + "' --offer '" +
                              release.string() + "' --log '" + (work / "log").string() +
                              "' --parts " + std::to_string(parts) + " >/dev/null 2>&1 & echo $!";
        FILE* pipe = ::popen(command.c_str(), "r");
        // If the pipe cannot be opened or gives no line, `m_pid` stays 0 and the destructor has
        // nothing to stop.
        char pid[32] = {};
        if (pipe && std::fgets(pid, sizeof pid, pipe))
            m_pid = std::atoi(pid);
        // This waits for the launching shell, which ends after the echo, and not for the server in
        // the background.
        if (pipe)
            ::pclose(pipe);
        // With port 0 the system picks the port, so the file is how the test learns it. The wait
        // is at most 200 times 25 ms, which is 5 seconds.
        for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        m_port = std::atoi(test::read_file(port_file).c_str());
        m_log = work / "log";
    }
    ~UpdateService() {
        // A pid of 0 would make kill signal the whole process group, the test runner included.
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
    }
    // `path` must begin with a slash, because it is put straight after the port.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // What the stand-in saw, one JSON object per request.
    std::vector<Json> requests() const {
        // The log is read afresh on each call, so the answer covers the requests written up to
        // now. A line that does not parse, such as a half-written one, is left out.
        std::vector<Json> out;
        std::istringstream lines(test::read_file(m_log));
        for (std::string line; std::getline(lines, line);) {
            if (auto parsed = parse_json(line))
                out.push_back(*parsed);
        }
        return out;
    }

private:
    int m_pid = 0;
    int m_port = 0;
    fs::path m_log;
};

// A channel's messages as the page would receive them (as values and as the text evaluated),
// and whether its end marker came.
struct ChannelLog {
    // A message that fails to parse is kept in `texts` alone, so the two lists can differ in
    // length. The texts also show the order of keys, which a comparison of parsed values need not
    // notice.
    std::vector<Json> messages;
    std::vector<std::string> texts;
    bool ended = false;
};

// A command's JSON result as the page reads it, whether the command gave a value or text.
Json result(const InvokeReply& reply) {
    // A `json_text` reply carries finished JSON text in its bytes; the other kinds are read from
    // `value`. Text that does not parse records a failure and comes back as null, so the caller
    // can go on.
    if (reply.kind != InvokeReply::Kind::json_text)
        return reply.value;
    auto parsed = parse_json(reply.bytes);
    EXPECT_TRUE(parsed) << reply.bytes;
    return parsed ? *parsed : Json();
}

// Each test gets its own server, release folder, command table and app, while the signing key and
// the package are made once for the suite. Commands do not travel through a page: `call` finds the
// handler in the table and runs it directly, and `channel_log` reads back the scripts that the
// fake web view was asked to evaluate.
class UpdaterCommands : public test::TwoWindowApp {
protected:
    // The tests share what is made here and must leave it as it is; the one that needs a damaged
    // package changes a copy.
    static void SetUpTestSuite() {
        s_work = new test::TempDir();
        s_key = new test::MinisignKey(s_work->path() / "key");
        // 3000 bytes, signed: the package of the progress tests.
        s_package = std::string(3000, '\0');
        // Byte i is the letter at i modulo 26, so the content is known at each offset: byte 1500
        // is 's', since 1500 - 57 * 26 = 18.
        for (size_t i = 0; i < s_package.size(); ++i)
            s_package[i] = static_cast<char>('a' + i % 26);
    }
    static void TearDownTestSuite() {
        // The key goes first because its files lie inside the work folder.
        delete s_key;
        delete s_work;
    }

    // The order matters: the release folder must exist before files are written to it, and the
    // server must be running before `offer`, whose manifest contains the server's port.
    void SetUp() override {
        m_release = m_dir.path() / "release";
        fs::create_directories(m_release);
        m_service = std::make_unique<UpdateService>(m_dir.path(), m_release, 3);
        offer("2.4.0", s_package, s_key->signature_text(s_package));

        // The server is reached over plain http, hence the setting that allows an insecure
        // transport.
        auto settings = Json{{"endpoints", Json::array({m_service->url("/downloads/latest.json")})},
                             {"pubkey", s_key->pubkey_text()},
                             {"dangerousInsecureTransportProtocol", true}};
        updater::UpdaterContext context;
        context.product_name = "Quillmate";
        // This is the version that each offered release is compared with.
        context.current_version = *SemVer::parse("2.3.5");
        context.launch_args = {"/opt/quillmate/quillmate"};
        // Exits are recorded instead of carried out, so the test process lives on and a test can
        // assert that none was asked for.
        context.hooks.exit_process = [this](int status) { m_exits.push_back(status); };
        auto built = updater::Updater::create(&settings, std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        auto service = std::make_shared<updater::Updater>(std::move(*built));

        register_updater(m_table, {});
        shell::WindowConfig window;
        window.url = kLocalPage;
        // The lambda holds its own reference to the updater and hands it to the app as managed
        // state during the start.
        auto started = start(shell::AppBuilder(), window,
                             [service](shell::AppHandle& app) { app.manage(service); });
        ASSERT_TRUE(started) << started.error().message;
    }

    // The release on offer: a manifest naming `package`, signed by `signature`.
    void offer(const std::string& version, const std::string& package,
               const std::string& signature) {
        // A second call overwrites both files, which is how a test changes the release on offer.
        // The signature is passed in and not made here, so a test can offer a package that does
        // not match it.
        test::write_file(m_release / "package.zip", package);
        Json manifest = {{"version", version},
                         {"notes", "Notes of " + version},
                         {"pub_date", "2026-12-01T09:00:00Z"},
                         {"platforms",
                          {{"windows-x86_64",
                            {{"url", m_service->url("/package.zip")}, {"signature", signature}}}}}};
        test::write_file(m_release / "latest.json", manifest.dump());
        // Kept so that tests can compare the record's `rawJson` with the very manifest that was
        // offered.
        m_manifest = manifest;
    }

    // Runs one command from window `label`'s page and waits for its answer.
    InvokeReply call(const std::string& command, Json args, const std::string& label = "main") {
        std::string full = "plugin:updater|" + command;
        // The promise is shared with the resolver's callback, so an answer that comes after the
        // wait below has given up still finds it alive.
        auto answer = std::make_shared<std::promise<InvokeReply>>();
        auto future = answer->get_future();
        bridge::InvokeResolver resolver(
            [answer](InvokeReply reply) { answer->set_value(std::move(reply)); }, full);
        bridge::Invoke invoke{
            full,     "updater", command, std::move(args), {}, m_app, m_app.get_window(label),
            resolver, m_parked};
        const auto* entry = m_table.find(bridge::CommandName::parse(full));
        EXPECT_NE(entry, nullptr);
        entry->handler(invoke, {});
        // The handler may answer later from another thread. After 20 seconds without an answer the
        // caller gets an error reply, so a stuck command fails its test instead of hanging the
        // run.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return InvokeReply::error("no answer");
        return future.get();
    }

    // The rid of a fresh check's update in window `label`.
    shell::ResourceId checked(const std::string& label = "main") {
        auto reply = call("check", Json::object(), label);
        EXPECT_EQ(reply.kind, InvokeReply::Kind::json_text) << reply.value.dump();
        Json record = result(reply);
        // A check that found nothing gives null, which becomes 0 here.
        return record.is_object() ? record["rid"].get<shell::ResourceId>() : 0;
    }

    // What window `label` was sent on channel `id`. Runs on the loop after everything queued.
    ChannelLog channel_log(uint32_t id, const std::string& label = "main") {
        // The lambda returns a copy made on the loop, so the list can be walked here while the
        // loop goes on adding scripts.
        auto evals = on_loop([&] { return m_fake->created.at(label)->evals; });
        ChannelLog log;
        // The comma after the id is part of the prefix, so channel 7 does not pick up the scripts
        // of channel 77.
        const std::string prefix =
            "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", ";
        for (const auto& script : evals) {
            if (!script.starts_with(prefix))
                continue;
            // What is left is either the end marker or a message. "{ message: " is 11 characters
            // long, so the JSON starts there. Its end is found by searching backwards, because the
            // message itself might contain ", index: ". From "{ message: 5, index: 0 })" this cuts
            // out "5".
            std::string_view rest = std::string_view(script).substr(prefix.size());
            if (rest.starts_with("{ end: true")) {
                log.ended = true;
                continue;
            }
            // "{ message: <json>, index: <n> })"
            auto message = rest.substr(11, rest.rfind(", index: ") - 11);
            auto parsed = parse_json(message);
            EXPECT_TRUE(parsed) << script;
            if (parsed)
                log.messages.push_back(*parsed);
            log.texts.emplace_back(message);
        }
        return log;
    }

    // Each window has its own resource table, so the count covers one page's resources.
    size_t resources(const std::string& label) {
        return m_app.get_window(label)->webview_resources().size();
    }

    static inline test::TempDir* s_work = nullptr;
    static inline test::MinisignKey* s_key = nullptr;
    static inline std::string s_package;

    // Declared before `m_service` and so destroyed after it: the server is told to stop while the
    // folder with its release and log still exists.
    test::TempDir m_dir;
    fs::path m_release;
    Json m_manifest;
    std::unique_ptr<UpdateService> m_service;
    bridge::CommandTable m_table;
    std::shared_ptr<bridge::ParkedPayloads> m_parked = std::make_shared<bridge::ParkedPayloads>();
    // The statuses passed to the exit hook, in order; empty as long as nothing asked the process
    // to end.
    std::vector<int> m_exits;
};

TEST_F(UpdaterCommands, CheckAnswersWithTheRecordOrNullAndStoresOnlyWhatItFound) {
    struct Case {
        const char* version;
        Json args;
        bool found;
    };
    // Against 2.3.5, a plain check finds just a higher version. With `allowDowngrades` the older
    // 2.0.0 counts as well, but the equal version is still no update.
    const Case cases[] = {
        {"2.4.0", Json::object(), true},
        {"2.3.5", Json::object(), false},
        {"2.0.0", Json::object(), false},
        {"2.0.0", {{"allowDowngrades", true}}, true},
        {"2.3.5", {{"allowDowngrades", true}}, false},
    };
    for (const auto& c : cases) {
        offer(c.version, s_package, s_key->signature_text(s_package));
        // Updates found by earlier rows stay in the table, so each row looks at the change in the
        // count and not at the count itself.
        size_t before = resources("main");
        auto reply = call("check", c.args);
        ASSERT_NE(reply.kind, InvokeReply::Kind::error) << c.version << ": " << reply.value.dump();
        if (!c.found) {
            EXPECT_TRUE(result(reply).is_null()) << c.version << " " << c.args.dump();
            EXPECT_EQ(resources("main"), before);
            continue;
        }
        const Json record = result(reply);
        ASSERT_TRUE(record.is_object()) << record.dump();
        // The six are the rid and the five keys compared below. The count catches an extra key,
        // which those comparisons would miss.
        EXPECT_EQ(record.size(), 6u);
        EXPECT_EQ(record["currentVersion"], "2.3.5");
        EXPECT_EQ(record["version"], c.version);
        EXPECT_EQ(record["date"], "2026-12-01T09:00:00Z");
        EXPECT_EQ(record["body"], std::string("Notes of ") + c.version);
        EXPECT_EQ(record["rawJson"], m_manifest);
        EXPECT_EQ(resources("main"), before + 1);
        // The rid must lead to a stored object of the update type, not merely to some resource.
        EXPECT_TRUE(m_app.get_window("main")->webview_resources().get_as<updater::AvailableUpdate>(
            record["rid"].get<shell::ResourceId>()));
        // Resources belong to the window that asked, so checks from `main` leave the other
        // window's table empty.
        EXPECT_EQ(resources("other"), 0u);
    }
}

TEST_F(UpdaterCommands, DownloadSendsStartedProgressFinishedAndStoresTheVerifiedBytes) {
    auto rid = checked();
    // The text after the colon is the channel id, the same 77 that is read back below.
    auto reply = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:77"}});
    ASSERT_EQ(reply.kind, InvokeReply::Kind::json) << reply.value.dump();
    auto package_rid = reply.value.get<shell::ResourceId>();
    // This takes a reference of its own, which keeps the package alive next to the table's.
    auto package = m_app.get_window("main")->webview_resources().get_as<updater::DownloadedPackage>(
        package_rid);
    ASSERT_TRUE(package);
    // On disk, in its own update folder, which goes when the page closes the resource.
    EXPECT_EQ(test::read_file(package->file.path()), s_package);
    // The path is copied before the reference is dropped. Were the reference kept, closing the
    // resource would not destroy the package and the folder would still be there at the last
    // check.
    auto folder = package->file.directory();
    package.reset();
    EXPECT_TRUE(std::filesystem::exists(folder));
    ASSERT_TRUE(m_app.get_window("main")->webview_resources().close(package_rid));
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto log = channel_log(77);
    // `front`, `back` and the loop below need at least a start, one chunk and an end.
    ASSERT_GE(log.messages.size(), 3u);
    EXPECT_EQ(log.messages.front(),
              (Json{{"event", "Started"}, {"data", {{"contentLength", 3000}}}}));
    EXPECT_EQ(log.messages.back(), (Json{{"event", "Finished"}}));
    uint64_t sum = 0;
    size_t chunks = 0;
    // Skips the first and last message. Writing `i + 1 < size` avoids subtracting from an unsigned
    // size; with five messages, i runs from 1 to 3.
    for (size_t i = 1; i + 1 < log.messages.size(); ++i) {
        EXPECT_EQ(log.messages[i]["event"], "Progress");
        sum += log.messages[i]["data"]["chunkLength"].get<uint64_t>();
        ++chunks;
    }
    // Each event gives the length of its own chunk and not a running total, so the lengths add up
    // to the package size.
    EXPECT_EQ(sum, 3000u);
    EXPECT_EQ(chunks, 3u) << "the stand-in sends the package in three parts";
    EXPECT_TRUE(log.ended);
}

// A page may show or keep what it is given as it comes: the record and the download events
// reach it with their keys in the order pages are told of them, by either transport.
TEST_F(UpdaterCommands, RecordAndDownloadEventsReachThePageWithTheirKeysInOrder) {
    auto reply = call("check", Json::object());
    ASSERT_EQ(reply.kind, InvokeReply::Kind::json_text) << reply.value.dump();
    auto rid = result(reply)["rid"].get<shell::ResourceId>();
    // The expected record is spelled out as text, because comparing JSON values would not show a
    // change in the order of keys.
    const std::string record = R"({"rid":)" + std::to_string(rid) +
                               R"(,"currentVersion":"2.3.5","version":"2.4.0",)"
                               R"("date":"2026-12-01T09:00:00Z","body":"Notes of 2.4.0",)"
                               R"("rawJson":)" +
                               json_text(m_manifest) + "}";
    EXPECT_EQ(bridge::scheme_reply(reply).body, record);
    bridge::ParkedPayloads parked;
    // The same text must arrive unchanged as the argument of callback 9, the success callback, and
    // not of 10, the one for errors.
    EXPECT_EQ(bridge::message_reply_script(reply, {.callback = 9, .error = 10}, parked),
              "window.__SHELL_INTERNALS__.runCallback(9, " + record + ")");

    ASSERT_EQ(call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:78"}}).kind,
              InvokeReply::Kind::json);
    auto log = channel_log(78);
    ASSERT_GE(log.texts.size(), 3u);
    EXPECT_EQ(log.texts.front(), R"({"event":"Started","data":{"contentLength":3000}})");
    // The first 42 characters end just before the number. The length of a single chunk depends on
    // how the data arrives, so it is not compared.
    EXPECT_EQ(log.texts[1].substr(0, 42), R"({"event":"Progress","data":{"chunkLength":)");
}

TEST_F(UpdaterCommands, RidsThatAreUnknownClosedOfTheOtherTypeOrOfAnotherPageAreRefused) {
    auto update = checked();
    auto package = call("download", {{"rid", update}, {"onEvent", "__CHANNEL__:1"}})
                       .value.get<shell::ResourceId>();
    // A second check stores a second update, so closing this one leaves `update` usable for the
    // rows below.
    auto closed = checked();
    ASSERT_TRUE(m_app.get_window("main")->webview_resources().close(closed));
    auto other_update = checked("other");
    // The number fits into 32 bits, so it passes the argument reader and is refused when the
    // resource is looked up.
    const shell::ResourceId unknown = 4000000000u;

    struct Case {
        const char* command;
        Json args;
        // The id the error must name. It matters for `install`, which takes two.
        shell::ResourceId named;
        const char* label;
    };
    // In the first `install` row the update id is good as `updateRid` but has the wrong type as
    // `bytesRid`; in the second it is the package id that fails as `updateRid`. In the last row
    // both ids belong to another window and the error names the update, so that one is looked up
    // first.
    const Case cases[] = {
        {"download", {{"rid", closed}, {"onEvent", "__CHANNEL__:2"}}, closed, "main"},
        {"download", {{"rid", unknown}, {"onEvent", "__CHANNEL__:2"}}, unknown, "main"},
        {"download", {{"rid", package}, {"onEvent", "__CHANNEL__:2"}}, package, "main"},
        {"download", {{"rid", update}, {"onEvent", "__CHANNEL__:2"}}, update, "other"},
        {"download_and_install",
         {{"rid", other_update}, {"onEvent", "__CHANNEL__:2"}},
         other_update,
         "main"},
        {"install", {{"updateRid", update}, {"bytesRid", update}}, update, "main"},
        {"install", {{"updateRid", package}, {"bytesRid", package}}, package, "main"},
        {"install", {{"updateRid", closed}, {"bytesRid", package}}, closed, "main"},
        {"install", {{"updateRid", update}, {"bytesRid", package}}, update, "other"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args, c.label);
        EXPECT_EQ(reply.kind, InvokeReply::Kind::error) << c.command << " " << c.args.dump();
        EXPECT_EQ(reply.value, "The resource id " + std::to_string(c.named) + " is invalid.")
            << c.command << " " << c.args.dump() << " from " << c.label;
    }
    // The refused installs must not have got as far as ending the process.
    EXPECT_TRUE(m_exits.empty());
}

TEST_F(UpdaterCommands, EachDownloadWorksOnItsOwnCopyOfTheUpdate) {
    auto rid = checked();
    // Headers and timeout of one download replace the copy's, never the stored update's.
    auto first = call("download", {{"rid", rid},
                                   {"onEvent", "__CHANNEL__:5"},
                                   {"headers", Json::array({Json::array({"Accept", "x/one"}),
                                                            Json::array({"accept", "x/two"})})},
                                   {"timeout", 20000}});
    ASSERT_EQ(first.kind, InvokeReply::Kind::json) << first.value.dump();
    auto second = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:6"}});
    ASSERT_EQ(second.kind, InvokeReply::Kind::json) << second.value.dump();
    // Two downloads of one update store two separate packages.
    EXPECT_NE(first.value, second.value);

    std::vector<std::string> accepts;
    for (const auto& r : m_service->requests()) {
        // The manifest request of the check is in the log as well and is passed over here.
        if (r["path"] == "/package.zip")
            accepts.push_back(r["accept"].get<std::string>());
    }
    // The two headers differ just in the case of their names, and both values arrive, joined in
    // order. The second download is back at the default value, so nothing of the first one stuck.
    EXPECT_EQ(accepts, (std::vector<std::string>{"x/one, x/two", "application/octet-stream"}));
    EXPECT_TRUE(m_app.get_window("main")
                    ->webview_resources()
                    .get_as<updater::AvailableUpdate>(rid)
                    ->settings.headers.empty());
}

TEST_F(UpdaterCommands, ATamperedPackageEndsWithFinishedThenTheVerificationError) {
    std::string tampered = s_package;
    // Flips one bit, turning the 's' at that offset into 'r'. The length stays 3000, so the
    // transfer looks complete and the signature alone tells the difference.
    tampered[1500] ^= 1;
    offer("2.4.0", tampered, s_key->signature_text(s_package));
    auto rid = checked();
    for (const char* command : {"download", "download_and_install"}) {
        auto reply = call(command, {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
        EXPECT_EQ(reply.kind, InvokeReply::Kind::error) << command;
        EXPECT_TRUE(reply.value.is_string() && !reply.value.get<std::string>().empty());
        auto log = channel_log(9);
        ASSERT_FALSE(log.messages.empty());
        // `Finished` reports the end of the transfer and not a good signature; a page learns of
        // the failure from the error reply.
        EXPECT_EQ(log.messages.back(), (Json{{"event", "Finished"}})) << command;
        // Both rounds use channel 9. Clearing the scripts on the loop keeps the first round's
        // `Finished` from satisfying the second round's check.
        m_app.post([this] { m_fake->created.at("main")->evals.clear(); });
    }
    // The one resource is the update stored by `checked`.
    EXPECT_EQ(resources("main"), 1u) << "a package that failed verification was stored";
    EXPECT_TRUE(m_exits.empty());
}

TEST_F(UpdaterCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* command;
        Json args;
        const char* contains;
    };
    // No check has succeeded in this test, so rid 1 was never handed out. The errors still speak
    // of the missing argument, which shows that the arguments are read before the resource is
    // looked up.
    const Case cases[] = {
        {"check", {{"headers", "x"}}, "invalid args `headers` for command `check`"},
        {"check",
         {{"headers", Json::array({Json::array({"a"})})}},
         "invalid args `headers` for command `check`"},
        {"check", {{"timeout", -1}}, "invalid args `timeout` for command `check`"},
        {"check", {{"allowDowngrades", "yes"}}, "invalid args `allowDowngrades`"},
        {"check",
         {{"headers", Json::array({Json::array({"bad name", "v"})})}},
         "invalid HTTP header name"},
        {"download", {{"rid", 1}}, "onEvent"},
        {"download", {{"onEvent", "__CHANNEL__:1"}}, "rid"},
        {"install", {{"updateRid", 1}}, "bytesRid"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_EQ(reply.kind, InvokeReply::Kind::error) << c.command << " " << c.args.dump();
        EXPECT_NE(reply.value.get<std::string>().find(c.contains), std::string::npos)
            << reply.value.dump();
    }
    // This also covers the `check` rows: a bad header name or timeout is refused before the
    // manifest is fetched.
    EXPECT_TRUE(m_service->requests().empty());
}

TEST(UpdateRecord, KeepsTheDateTextAndRefusesADateWithoutOne) {
    updater::AvailableUpdate update;
    update.current_version = "2.3.5";
    update.version = "2.4.0";
    // The last number is the offset from UTC in seconds: 3600 becomes "+01:00", and the hour stays
    // 9 instead of being converted.
    update.date = updater::DateTime{2026, 12, 1, 9, 0, 0, 0, 3600};
    auto record = update_record(5, update);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["date"], "2026-12-01T09:00:00+01:00");
    // No notes were set, and the key is then present with null instead of being left out.
    EXPECT_TRUE((*record)["body"].is_null());
    // The date format has room for a four-digit year. A year of 10000 makes the whole record fail;
    // it is not sent with a null or shortened date.
    update.date->year = 10000;
    auto refused = update_record(5, update);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to format date");
}

}  // namespace
}  // namespace qm::commands
