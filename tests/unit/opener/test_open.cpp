/*
 * Checks which file names count as programs or scripts, and how a target is handed to the system's
 * opener or to a named viewer. The first part looks only at the text of names. The second, outside
 * Windows, puts small recording scripts at the front of PATH, lets the opener start them and then
 * reads from their log what they were given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "opener/open.hpp"

namespace fs = std::filesystem;

namespace {

// The names need not exist, since only their text is judged. Case does not matter, and trailing
// dots and blanks are ignored as Windows ignores them. With a colon, a runnable extension on
// either side is enough: a.exe:zone and notes.txt:tool.exe both count.
TEST(ProgramOrScript, JudgesByTheRealFinalExtension) {
    for (const char* runnable :
         {// Programs, installers and script hosts, in any case.
          "setup.exe", "SETUP.EXE", "report.pdf.exe", "a.ps1", "run.BAT", "c:\\dl\\tool.scr",
          "page.hta", "s.js", "pkg.msix", "p.appxbundle", "x.msu", "c.cab", "t.inf", "a.jar",
          "x.application", "x.appref-ms", "x.xbap", "x.vsto", "x.sct", "x.wsc", "x.psm1", "a.py",
          "d.mdb", "a.xll", "mod.mof",
          // Things Windows acts on with its own handlers.
          "office.rdp", "fix.diagcab", "site.website", "notes.url", "link.lnk", "x.scf", "root.cer",
          "ca.CRT", "ca.der", "dark.theme", "box.wsb", "x.settingcontent-ms", "x.library-ms",
          "x.search-ms", "console.msc", "t.reg", "help.chm", "disk.iso", "x.vhdx",
          // Linux.
          "app.AppImage", "install.sh", "tool.desktop", "x.deb", "x.flatpakref", "old.kdelnk",
          "x.flatpakrepo", "addon.xpi", "x.udeb", "page.html", "page.HTM", "chart.svg",
          // Names Windows reads differently from how they look.
          "invoice.pdf.exe.", "x.msi ", "evil.exe. . ", "a.exe:zone", "doc.exe:Zone.Identifier",
          "a.exe::$DATA", "notes.txt:tool.exe", "c:setup.exe", "dir\\x.Rdp.."}) {
        EXPECT_TRUE(qm::opener::is_program_or_script(runnable)) << runnable;
    }
    // Only the last part of a path and its last extension decide, so a folder named .exe or a name
    // like setup.exe.pdf does not count. A bare exe has no dot and therefore no extension, and an
    // empty name is no program.
    const char* const documents[] = {
        // Documents open with their viewers.
        "report.pdf", "REPORT.PDF", "photo.jpeg", "scan.png", "x-ray.dcm", "letter.docx",
        "sheet.xlsx", "slides.pptx", "letter.odt", "data.csv", "notes.txt", "archive.zip",
        // Names that only look like programs.
        "exe", "setup.exe.pdf", "/home/v/.exe/readme.txt", "c:\\x.exe\\readme.txt", "README",
        "meeting 10:30.pdf", "report.pdf:Zone.Identifier", "image.png.", ""};
    for (const char* document : documents) {
        EXPECT_FALSE(qm::opener::is_program_or_script(document)) << document;
    }
}

TEST(Open, RefusesNulBeforeAnythingRuns) {
    // The length is given because a string built from a plain literal would end at the first NUL
    // and the test would pass on harmless text. The target and the program name are tested
    // separately, as either can carry the NUL.
    auto nul = qm::opener::open(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "strings passed to WinAPI cannot contain NULs");
    auto nul_program = qm::opener::open("x", std::string("vi\0ewer", 7));
    ASSERT_FALSE(nul_program);
    EXPECT_EQ(nul_program.error().message, "strings passed to WinAPI cannot contain NULs");
}

#ifndef _WIN32
class OpenWithRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test runs that overlap from sharing a folder and a log.
        m_dir = fs::temp_directory_path() / ("qm-open-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        // The log path must be set before the scripts are written, because each script contains
        // it.
        m_log = m_dir / "calls.log";
        write_script(m_dir / "xdg-open", "xdg-open");
        write_script(m_dir / "viewer", "viewer");
        // Copied into a string at once, since the setenv below may invalidate the pointer getenv
        // returned.
        m_old_path = std::getenv("PATH");
        setenv("PATH", (m_dir.string() + ":" + m_old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", m_old_path.c_str(), 1);
        fs::remove_all(m_dir);
    }
    void write_script(const fs::path& path, const std::string& tag) {
        // Each call logs one line with the script's tag, the number of arguments and the first
        // argument. Streaming a path puts quotes around it, which the shell then needs. The
        // temporary stream closes at the end of the statement, so the file is complete before it
        // is made executable.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s|%s|%s\\n' " << tag << " \"$#\" \"$1\" >> "
                            << m_log << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // The started programs write their lines in their own time, so the log is polled, 100 times at
    // 50 ms or about five seconds. Newlines are counted so that a half-written line does not pass
    // for a call. On timeout the text is empty and the searches that follow fail.
    std::string wait_log(size_t lines) {
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(m_log);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            if (static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) >= lines)
                return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    fs::path m_dir, m_log;
    std::string m_old_path;
};

TEST_F(OpenWithRecorder, HandsTheTargetOverAsOneArgumentWithoutAShell) {
    // A shell would split this at the blank and run the parts in $( ), in backticks and after the
    // semicolon. The log must show one argument with the text unchanged, and the file that touch
    // would create must not exist.
    const std::string hostile = "https://example.org/a b?x=$(touch /tmp/qm-pwned)&y=`id`;rm -rf ~";
    ASSERT_TRUE(qm::opener::open(hostile));
    // The name inAppBrowser does not stand for a program: the call must reach xdg-open, as one
    // without a program does.
    ASSERT_TRUE(qm::opener::open("/tmp/report.pdf", std::string("inAppBrowser")));
    ASSERT_TRUE(qm::opener::open("/tmp/report.pdf", std::string("viewer")));
    // The three programs run independently, so the lines may come in any order and are searched
    // for, not compared by position.
    std::string log = wait_log(3);
    EXPECT_NE(log.find("xdg-open|1|" + hostile + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("xdg-open|1|/tmp/report.pdf\n"), std::string::npos) << log;
    EXPECT_NE(log.find("viewer|1|/tmp/report.pdf\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists("/tmp/qm-pwned"));
}

TEST_F(OpenWithRecorder, ReportsAMissingProgram) {
    EXPECT_FALSE(qm::opener::open("x", std::string("no-such-program-here")));
}

TEST_F(OpenWithRecorder, AFileWithAnExecuteBitCountsAsAProgram) {
    EXPECT_TRUE(qm::opener::is_executable_file((m_dir / "viewer").string()));
    std::ofstream(m_dir / "plain.txt") << "x";
    EXPECT_FALSE(qm::opener::is_executable_file((m_dir / "plain.txt").string()));
    // Folders usually carry execute bits as well, so the bit alone is not enough: the path must be
    // a file.
    EXPECT_FALSE(qm::opener::is_executable_file(m_dir.string()));
}

#endif

}  // namespace
