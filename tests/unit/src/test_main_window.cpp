/*
 * Checks the rules for where the application window may go and which finished downloads are
 * opened, and that the window's configuration carries them. The table tests call judge_navigation
 * and should_open_download directly with a literal origin, so they do not depend on the configured
 * host. The other tests build a configuration with main_window_config and call its callbacks,
 * which covers the wiring between the rules and the window. A navigation verdict has two
 * independent parts, what the window does and whether the address is handed on outside, and both
 * need checking.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config.hpp"
#include "filter/navigation.hpp"
#include "src/main_window.hpp"

namespace {

using qm::filter::judge_navigation;
using qm::shell::NavigationDecision;

// The query is compared as one string, so the order of its parts counts as well as their values.
// The version is a literal here and has to be changed together with the program's own.
TEST(StartAddress, IsTheSignInPageWithTheDesktopMarkersAndVersionLast) {
    auto start = qm::app::start_address();
    // ASSERT rather than EXPECT, because the lines below dereference start and a failed
    // ASSERT_TRUE leaves the test at once.
    ASSERT_TRUE(start);
    EXPECT_EQ(start->path, "/login");
    EXPECT_EQ(start->query, "desktop=1&chrome=1&v=2.3.5");
    // Compared with the port included, so a configured host that names a port must come out of the
    // start address in the same form.
    EXPECT_EQ(start->host_port(), qm::config::hosted_app_host());
}

// The rows know three outcomes: allowed, cancelled and handed on, or cancelled and dropped. No row
// is both allowed and handed on, as the address would then open twice.
TEST(NavigationFilter, KeepsTheWindowOnTheHostedOrigin) {
    const std::string origin = "https://www.quillmate.app";
    struct Case {
        const char* url;
        NavigationDecision decision;
        // True only in rows that are cancelled and whose scheme is http or https. Foreign
        // addresses with file, ftp, ws or shell are dropped instead, so nothing outside the window
        // is started for them.
        bool opened;
    } cases[] = {
        {"https://www.quillmate.app/patients?id=4#x", NavigationDecision::allow, false},
        {"https://WWW.QUILLMATE.APP/login", NavigationDecision::allow,
         false},  // hosts compare after parsing
        {"https://quillmate.app/", NavigationDecision::cancel, true},          // bare domain
        {"https://preview.quillmate.app/", NavigationDecision::cancel, true},  // other subdomain
        {"https://accounts.example.com/o/oauth2", NavigationDecision::cancel, true},
        {"http://www.quillmate.app.example.com/", NavigationDecision::cancel, true},
        {"https://www.quillmate.app:8443/", NavigationDecision::cancel,
         true},  // another port is another host
        {"shell://localhost/index.html", NavigationDecision::cancel, false},  // local asset origin
        {"http://shell.localhost/index.html", NavigationDecision::cancel, true},
        // Documents without a host belong to whoever sent the window there: only the hosted
        // application's own blob stays, and none is handed on.
        {"about:blank", NavigationDecision::cancel, false},
        {"about:srcdoc", NavigationDecision::cancel, false},
        {"data:text/html,hi", NavigationDecision::cancel, false},
        {"blob:https://www.quillmate.app/6f1c0d4e", NavigationDecision::allow, false},
        {"blob:https://evil.example/6f1c0d4e", NavigationDecision::cancel, false},
        {"blob:https://www.quillmate.app:8443/6f1c0d4e", NavigationDecision::cancel, false},
        {"blob:null/6f1c0d4e", NavigationDecision::cancel, false},
        {"blob:blob:https://www.quillmate.app/6f1c0d4e", NavigationDecision::cancel, false},
        {"file://fileserver/share/report.pdf", NavigationDecision::cancel, false},
        {"ftp://ftp.example.com/file", NavigationDecision::cancel, false},
        {"mailto:vet@example.com", NavigationDecision::allow, false},
        // Whatever cannot be judged is cancelled and not handed on.
        {"not a url", NavigationDecision::cancel, false},
        {"http://a%25b/", NavigationDecision::cancel, false},
        {"https://www.quillmate.app:443:", NavigationDecision::cancel, false},
        {"http://1.2.3.4.5/", NavigationDecision::cancel, false},
        // Hosts the engine connects to are judged by the name it connects to.
        {"http://a{b.example/", NavigationDecision::cancel, true},
        {"http://a`b.example/", NavigationDecision::cancel, true},
        {"http://www.quillmate.app@evil.example/", NavigationDecision::cancel, true},
        {"https:evil.example", NavigationDecision::cancel, true},
        {"https:\\\\evil.example\\x", NavigationDecision::cancel, true},
        {"https://www.quil\tlmate.app/", NavigationDecision::allow, false},
        {"https://www.quillmate%2eapp/", NavigationDecision::allow, false},
        {"https://www.quillmate.app./", NavigationDecision::cancel, true},
        // The hosted host in another scheme: plain http is a page anyone on the network can
        // replace, so it goes to the browser like a foreign one; the rest is no page at all.
        {"http://www.quillmate.app/login", NavigationDecision::cancel, true},
        {"HTTP://www.quillmate.app:80/", NavigationDecision::cancel, true},
        {"file://www.quillmate.app/x", NavigationDecision::cancel, false},
        {"javascript://www.quillmate.app/%0Aalert(1)", NavigationDecision::cancel, false},
        {"ws://www.quillmate.app/", NavigationDecision::cancel, false},
        {"wss://www.quillmate.app/", NavigationDecision::cancel, false},
        {"ftp://www.quillmate.app/", NavigationDecision::cancel, false},
        {"quillmate://www.quillmate.app/auth", NavigationDecision::cancel, false},
        // Hosts outside ASCII are foreign: the browser maps them.
        {"https://m\xC3\xBCller-tierbedarf.de/", NavigationDecision::cancel, true},
        {"http://\xC3\xA9.example/", NavigationDecision::cancel, true},
        {"ws://\xC3\xA9.example/", NavigationDecision::cancel, false},
    };
    for (const auto& c : cases) {
        // One call yields both parts of the verdict. They are checked with EXPECT and the address
        // is printed, so one bad row does not hide the rows after it.
        auto verdict = judge_navigation(c.url, origin);
        EXPECT_EQ(verdict.decision, c.decision) << c.url;
        EXPECT_EQ(verdict.open_externally, c.opened) << c.url;
    }
    // An address longer than a window may go to is no navigation, of the hosted host or another.
    for (const std::string& base : {origin + "/login?", std::string("https://evil.example/?")}) {
        std::string longest = base + std::string(qm::filter::kLongestAddress - base.size(), 'a');
        // At exactly the limit the length does not matter yet: the hosted address is still
        // allowed, and the foreign one is cancelled as it would be at any length.
        EXPECT_EQ(judge_navigation(longest, origin).decision, base.starts_with(origin)
                                                                  ? NavigationDecision::allow
                                                                  : NavigationDecision::cancel);
        // One character more turns the hosted address from allowed to cancelled. The foreign one
        // stays cancelled, but is no longer handed on as the short foreign https rows above are.
        auto verdict = judge_navigation(longest + "a", origin);
        EXPECT_EQ(verdict.decision, NavigationDecision::cancel);
        EXPECT_FALSE(verdict.open_externally);
    }
}

// Plain http is not refused as such: the scheme is compared with that of the origin. With an http
// origin, http passes and https on the same host and port is the foreign one.
TEST(NavigationFilter, AnOriginWithAPortMatchesThatPortAndSchemeOnly) {
    const std::string origin = "http://127.0.0.1:4000";
    EXPECT_EQ(judge_navigation("http://127.0.0.1:4000/login", origin).decision,
              NavigationDecision::allow);
    // Each address differs from the origin in one part: port 4001 instead of 4000, no port, which
    // means 80 for http, and the scheme https.
    for (const char* other : {"http://127.0.0.1:4001/login", "http://127.0.0.1/login",
                              "https://127.0.0.1:4000/login"}) {
        auto verdict = judge_navigation(other, origin);
        EXPECT_EQ(verdict.decision, NavigationDecision::cancel) << other;
        // The same machine on another port counts as foreign like any other web host, so it is
        // handed on and not dropped.
        EXPECT_TRUE(verdict.open_externally) << other;
    }
}

// A development build on the loader page admits the local origin, and nothing else besides.
TEST(NavigationFilter, AnAdmittedLocalOriginPassesWithTheHostedHost) {
    auto loader = qm::Url::parse("shell://localhost/index.html");
    ASSERT_TRUE(loader);
    qm::app::MainWindowOptions options;
    // Scheme and host without a path, as the match is by origin: "/" and "/index.html" below both
    // pass, while a port, a longer host name or the scheme ipc does not.
    options.admitted_local_origin = "shell://localhost";
    // The options are moved from here, so each of their fields has to be set before this line.
    auto config = qm::app::main_window_config(*loader, std::move(options));
    EXPECT_EQ(config.url, "shell://localhost/index.html");
    auto start = qm::app::start_address();
    ASSERT_TRUE(start);
    struct Case {
        // A std::string and not a plain pointer as in the larger table, because one row is built
        // at run time from the start address.
        std::string url;
        NavigationDecision decision;
    } cases[] = {
        {"shell://localhost/index.html", NavigationDecision::allow},
        {"shell://localhost/", NavigationDecision::allow},
        {start->str(), NavigationDecision::allow},
        {"ipc://localhost/index.html", NavigationDecision::cancel},
        {"shell://localhost.example/", NavigationDecision::cancel},
        {"shell://localhost:1/", NavigationDecision::cancel},
        {"blob:shell://localhost/6f1c0d4e", NavigationDecision::allow},
        {"about:blank", NavigationDecision::cancel},
    };
    // The callback returns the decision alone, so handing on cannot be seen here. These options
    // set no hand_off, and no cancelled row is an http or https address, the kind that the filter
    // marks for opening.
    for (const auto& c : cases)
        EXPECT_EQ(config.on_navigation(c.url), c.decision) << c.url;
    // Without the admission the local origin stays out.
    auto plain = qm::app::main_window_config(*start);
    // The configuration built above allowed this same address, so the admission belongs to one
    // configuration and is not shared between windows.
    EXPECT_EQ(plain.on_navigation("shell://localhost/index.html"), NavigationDecision::cancel);
}

// The web process judges main-frame requests with the window's own origins, handed over as text:
// what the window writes reads back the same, and anything else reads as nothing (the web
// process then refuses every main-frame request with a host).
TEST(NavigationFilter, TheWebProcessIsStartedWithTheWindowsOrigins) {
    auto start = qm::app::start_address();
    ASSERT_TRUE(start);
    // Runs once with no admitted origin and once with one, since both forms must survive being
    // written as text and read back.
    for (std::optional<std::string> admitted :
         {std::optional<std::string>{}, std::optional<std::string>{"shell://localhost"}}) {
        qm::app::MainWindowOptions options;
        options.admitted_local_origin = admitted;
        // The folder is what makes the configuration carry web process extensions at all. Further
        // down, a configuration without it has none.
        options.web_process_folder = "/opt/quillmate/web-process";
        auto config = qm::app::main_window_config(*start, std::move(options));
        ASSERT_TRUE(config.web_process_extensions);
        EXPECT_EQ(config.web_process_extensions->directory, "/opt/quillmate/web-process");
        // Reads the text with the same function the web process side relies on, so a change to the
        // written format that the reader does not follow fails here.
        auto read = qm::filter::read_main_frame_origins(config.web_process_extensions->start_data);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->hosted, qm::config::hosted_app_origin());
        // Compares two optionals: in the first pass both must be empty, so "nothing admitted" may
        // not come back as an empty string.
        EXPECT_EQ(read->admitted_local, admitted);
    }
    EXPECT_FALSE(qm::app::main_window_config(*start).web_process_extensions);
    // The rows go from text that holds no JSON object to objects whose members are missing, empty
    // or of the wrong type. In the last one hosted is a string, but the number in admitted_local
    // is enough to refuse the whole text.
    for (const char* bad :
         {"", "null", "[]", "{}", R"({"hosted":""})", R"({"hosted":"x"})",
          R"({"hosted":7,"admitted_local":null})", R"({"hosted":"x","admitted_local":1})"})
        EXPECT_FALSE(qm::filter::read_main_frame_origins(bad)) << bad;
}

// Only what the hosted application's own documents download is opened, and of that no program,
// script, package, desktop entry or markup the browser would run from the disk, whatever the name
// says.
TEST(DownloadHandler, OpensTheApplicationsOwnDocumentsOnly) {
    using Event = qm::shell::DownloadEvent;
    const std::string hosted = "https://www.quillmate.app";
    // The defaults describe a download that is opened: finished, successful, asked for by the
    // hosted application's main document, and a PDF by name and content. A row names only what it
    // changes, so a refusal can be traced to that change. Designated initializers must follow the
    // order of the fields, so reordering these breaks the rows.
    struct Case {
        const char* what;
        std::string url = "https://www.quillmate.app/f";
        std::optional<std::string> path = "/home/v/Downloads/report.pdf";
        bool success = true;
        std::string response_url = {};
        // Judged without regard to capitals or parameters: "Text/HTML; charset=utf-8" counts as a
        // web page even though the file is just called "report".
        std::string mime_type = {};
        bool from_frame = false;
        // The first bytes of the file, which can overrule a harmless name: report.pdf starting
        // with "[Desktop Entry]" is refused. Markup counts only where the name leaves the type
        // open, so it is refused in "report" but opened in notes.txt. The ELF row splits its
        // literal because the E would otherwise be read as another hex digit of \x7f.
        std::string head = "%PDF-1.4";
        Event::Kind kind = Event::Kind::finished;
        // False by default, so a row that does not mention it expects a refusal.
        bool opened = false;
    };
    const Case cases[] = {
        {.what = "a document", .opened = true},
        {.what = "an image, in capitals", .path = "/home/v/Downloads/x-ray.PNG", .opened = true},
        {.what = "the application's own blob",
         .url = "blob:https://www.quillmate.app/6f1c",
         .opened = true},
        {.what = "a redirect within the application",
         .response_url = "https://www.quillmate.app/g",
         .opened = true},
        {.what = "a failed one", .success = false},
        {.what = "one without a file", .path = std::nullopt},
        {.what = "one only asked for", .kind = Event::Kind::requested},
        // Who asked for it.
        {.what = "a frame's", .from_frame = true},
        {.what = "another host's", .url = "https://evil.example/report.pdf"},
        {.what = "another host's blob", .url = "blob:https://evil.example/6f1c"},
        {.what = "a data: address", .url = "data:application/pdf,x"},
        {.what = "a redirect to another host", .response_url = "https://evil.example/report.pdf"},
        {.what = "the hosted host over plain http", .url = "http://www.quillmate.app/f"},
        // What it is, by name.
        {.what = "a program", .path = "/home/v/Downloads/setup.exe"},
        {.what = "a desktop entry", .path = "/home/v/Downloads/a.desktop"},
        {.what = "an old desktop entry", .path = "/home/v/Downloads/a.kdelnk"},
        {.what = "a flatpak repository", .path = "/home/v/Downloads/a.flatpakrepo"},
        {.what = "a browser add-on", .path = "/home/v/Downloads/a.xpi"},
        {.what = "an installer package", .path = "/home/v/Downloads/a.udeb"},
        {.what = "a web page", .path = "/home/v/Downloads/a.html"},
        {.what = "a drawing with script", .path = "/home/v/Downloads/a.svg"},
        // By the type its server gave it.
        {.what = "an untyped desktop entry",
         .path = "/home/v/Downloads/report",
         .mime_type = "application/x-desktop"},
        {.what = "a typed web page",
         .path = "/home/v/Downloads/report",
         .mime_type = "Text/HTML; charset=utf-8"},
        // By what it holds.
        {.what = "a desktop entry named as a document", .head = "[Desktop Entry]\nExec=sh"},
        {.what = "a desktop entry after a byte-order mark",
         .head = "\xEF\xBB\xBF\n[KDE Desktop Entry]\nExec=sh"},
        {.what = "an untyped web page",
         .path = "/home/v/Downloads/report",
         .head = "<!DOCTYPE html><script>"},
        {.what = "a program named as a document",
         .head = "\x7f"
                 "ELF\x02"},
        {.what = "a script named as a document", .head = "#!/bin/sh\n"},
        {.what = "a text that mentions markup",
         .path = "/home/v/Downloads/notes.txt",
         .head = "<html> is a tag",
         .opened = true},
    };
    for (const auto& c : cases) {
        // A new event for each row, so that no field set for one download carries over to the
        // next.
        Event event;
        event.kind = c.kind;
        event.url = c.url;
        event.path = c.path;
        event.success = c.success;
        event.response_url = c.response_url;
        event.mime_type = c.mime_type;
        event.from_frame = c.from_frame;
        // The first bytes travel beside the event as an argument of their own, which lets the test
        // choose them without writing a file.
        EXPECT_EQ(qm::app::should_open_download(event, hosted, c.head), c.opened) << c.what;
    }
}

// The opener may show a dialog ("How do you want to open this file?"): the filter and the
// download handler decide at once and leave the opening to the loop, after the engine's event.
TEST(MainWindow, HandsLinksAndDocumentsToTheOpenerLaterNotInsideTheEvent) {
    auto start = qm::app::start_address();
    ASSERT_TRUE(start);
    // The lambda below holds this by reference, so it has to live as long as the configuration
    // that keeps the lambda.
    int handed = 0;
    qm::app::MainWindowOptions handing_off;
    // Counts the call and drops the function it is given without running it. No browser or viewer
    // starts during the test, and the count shows only that an opening was asked for.
    handing_off.hand_off = [&](std::function<void()>) { ++handed; };
    auto config = qm::app::main_window_config(*start, std::move(handing_off));
    using Event = qm::shell::DownloadEvent;
    // Events from here differ only in the file name, so report.pdf and setup.exe are told apart by
    // that name and nothing else.
    auto finished = [](const char* name) {
        Event event;
        event.kind = Event::Kind::finished;
        event.url = qm::config::hosted_app_origin() + "/files/" + name;
        // A Windows path on every platform, here C:\Users\v\report.pdf, so the name's ending has
        // to be found behind backslashes too.
        event.path = std::string("C:\\Users\\v\\") + name;
        event.success = true;
        return event;
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        // The expected number of hand-overs. on_download returns true for both download rows, so
        // only this count separates report.pdf, handed over once, from setup.exe, not handed over
        // at all.
        int handed;
    } cases[] = {
        {"a foreign link",
         [&] {
             EXPECT_EQ(config.on_navigation("https://accounts.example.com/x"),
                       NavigationDecision::cancel);
         },
         1},
        {"a hosted link",
         [&] {
             EXPECT_EQ(config.on_navigation(qm::config::hosted_app_origin() + "/x"),
                       NavigationDecision::allow);
         },
         0},
        {"a finished document", [&] { EXPECT_TRUE(config.on_download(finished("report.pdf"))); },
         1},
        {"a finished program", [&] { EXPECT_TRUE(config.on_download(finished("setup.exe"))); }, 0},
    };
    for (const auto& c : cases) {
        // Without the reset the counts would add up, and the hosted link would see the 1 left by
        // the foreign link before it.
        handed = 0;
        c.act();
        // Read directly after the callback returns: the hand-over itself must have happened by
        // then, though the opening it carries has not.
        EXPECT_EQ(handed, c.handed) << c.what;
    }
}

TEST(MainWindow, HasTheDocumentedAttributes) {
    auto start = qm::app::start_address();
    ASSERT_TRUE(start);
    auto config = qm::app::main_window_config(*start);
    EXPECT_EQ(config.label, "main");
    EXPECT_EQ(config.title, "Quillmate");
    EXPECT_EQ(config.url, start->str());
    // Four sizes compared in one step. The order of the names in std::tie must match the numbers:
    // 1280 by 832 at the start and no smaller than 960 by 640.
    EXPECT_EQ(std::tie(config.width, config.height, config.min_width, config.min_height),
              std::make_tuple(1280, 832, 960, 640));
    EXPECT_EQ(config.resizable, qm::shell::Resizable::yes);
    EXPECT_EQ(config.centered, qm::shell::Centered::yes);
    EXPECT_EQ(config.file_drop, qm::shell::FileDrop::disabled);
}

}  // namespace
