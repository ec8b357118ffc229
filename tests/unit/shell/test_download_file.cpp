/*
 * Checks how a download gets a harmless name and a file of its own. safe_download_name turns the
 * suggested name into a single path component, numbered_name adds a number to a name that is
 * taken, and reserve_download_file creates an empty file under the first free name. The name tests
 * work on strings alone, while the folder tests fill a fresh temporary folder and look at what the
 * reservation did to it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/gtk/download_file.hpp"

namespace fs = std::filesystem;
using qm::shell::gtk::numbered_name;
using qm::shell::gtk::reserve_download_file;
using qm::shell::gtk::safe_download_name;

namespace {

TEST(DownloadName, KeepsOneHarmlessComponent) {
    struct Case {
        const char* suggested;
        const char* expected;
    };
    // Separators and control characters become underscores, and dots at the start are dropped:
    // ../../.bashrc turns into .._.._.bashrc and then _.._.bashrc. Dots and blanks at the end go
    // too, and a name with nothing left becomes "download".
    for (auto [suggested, expected] : std::initializer_list<Case>{
             {"report.pdf", "report.pdf"},
             {"Befund Müller.pdf", "Befund Müller.pdf"},
             {"../../.bashrc", "_.._.bashrc"},
             {"/etc/passwd", "_etc_passwd"},
             {"..\\..\\win.ini", "_.._win.ini"},
             {".hidden", "hidden"},
             {"invoice.exe. . ", "invoice.exe"},
             {"a\tb\nc\x7f.txt", "a_b_c_.txt"},
             {"..", "download"},
             {"", "download"},
         }) {
        EXPECT_EQ(safe_download_name(suggested), expected) << suggested;
    }
}

TEST(DownloadName, ALongNameIsCutBeforeItsExtensionAndOnACharacterBoundary) {
    std::string stem;
    for (int i = 0; i < 150; ++i)
        stem += "ü";  // two bytes each
    // The stem is 300 bytes and the extension 4, against a limit of 200. A cut inside a two-byte
    // character would leave half of it before ".pdf" and fail the check on the ending.
    std::string name = safe_download_name(stem + ".pdf");
    EXPECT_LE(name.size(), 200u);
    EXPECT_TRUE(name.ends_with("ü.pdf")) << name;
}

TEST(DownloadName, ANumberGoesBeforeTheWholeExtension) {
    EXPECT_EQ(numbered_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_name("backup.tar.gz", 2), "backup (2).tar.gz");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
    // The type a file is judged by stays the same whatever its number.
    EXPECT_EQ(numbered_name("x.settingcontent-ms", 1), "x (1).settingcontent-ms");
}

class DownloadFolder : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("qm-downloads-" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, since a stray file
        // would shift the numbers the tests expect.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& name) {
        std::ifstream in(m_dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path m_dir;
};

TEST_F(DownloadFolder, TakesTheFirstFreeNameAndLeavesEveryOtherFileAlone) {
    write("report.pdf", "first");
    write("report (1).pdf", "second");
    // A download of the same name under way elsewhere holds its name too.
    write("report (2).pdf.wkdownload", "partial");
    // A link to nothing still takes its name. A check that follows links would call the name free,
    // and creating the file through the link would make "nowhere", which is checked below.
    fs::create_symlink(m_dir / "nowhere", m_dir / "report (3).pdf");

    auto path = reserve_download_file(m_dir.string(), "report.pdf");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, (m_dir / "report (4).pdf").string());
    // The reservation is an empty file that holds the name until the download's bytes arrive.
    EXPECT_EQ(fs::file_size(*path), 0u);
    EXPECT_EQ(read("report.pdf"), "first");
    EXPECT_EQ(read("report (1).pdf"), "second");
    EXPECT_EQ(read("report (2).pdf.wkdownload"), "partial");
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    // The reservation itself is a file: the next download of the name goes on.
    auto next = reserve_download_file(m_dir.string(), "report.pdf");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (m_dir / "report (5).pdf").string());
}

TEST_F(DownloadFolder, ANameFromAHostileServerStaysInTheFolder) {
    // The name goes in as the server sent it, so the reservation has to clean it itself.
    auto path = reserve_download_file(m_dir.string(), "../escape.pdf");
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), m_dir);
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "escape.pdf"));
}

TEST_F(DownloadFolder, AFolderThatCannotBeWrittenIsReported) {
    // The folder "missing" is never created, and the reservation reports that instead of making
    // it.
    auto path = reserve_download_file((m_dir / "missing").string(), "report.pdf");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().message.find("cannot create"), std::string::npos);
}

}  // namespace
