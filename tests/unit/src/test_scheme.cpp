/*
 * Checks how the program registers itself as the handler of its own link scheme: the clean-up of a
 * Windows program path, and elsewhere the desktop entry and the call to xdg-mime. The latter tests
 * really run register_url_scheme, but point PATH and the XDG directories at a temporary folder
 * where a small script logs its arguments in place of xdg-mime. Results are read back from the
 * files this leaves. The variables belong to the whole process, so these tests cannot share it
 * with others running at the same time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/scheme.hpp"

namespace fs = std::filesystem;

namespace {

TEST(SchemeRegistration, DropsTheExtendedLengthPrefixOfDrivePathsOnly) {
    EXPECT_EQ(
        qm::app::without_extended_prefix("\\\\?\\C:\\Program Files\\Quillmate\\quillmate.exe"),
        "C:\\Program Files\\Quillmate\\quillmate.exe");
    EXPECT_EQ(qm::app::without_extended_prefix("C:\\q.exe"), "C:\\q.exe");
    // Stays whole, because without the prefix "UNC\server\share" would be a relative path and no
    // longer name the server.
    EXPECT_EQ(qm::app::without_extended_prefix("\\\\?\\UNC\\server\\share\\q.exe"),
              "\\\\?\\UNC\\server\\share\\q.exe");
    EXPECT_EQ(qm::app::without_extended_prefix("\\\\?\\"), "\\\\?\\");
}

#ifndef _WIN32
TEST(SchemeRegistration, WritesADesktopEntryThatHandsTheLinkOver) {
    // The process number keeps test runs at the same time out of each other's folder.
    fs::path home = fs::temp_directory_path() / ("qm-scheme-" + std::to_string(::getpid()));
    fs::create_directories(home / "bin");
    // A recording xdg-mime, so the test's own desktop settings stay untouched.
    std::ofstream(home / "bin" / "xdg-mime")
        << "#!/bin/sh\necho \"$@\" > " << (home / "mime.log") << "\n";
    // Without the execute permission the search along PATH would pass over the script.
    fs::permissions(home / "bin" / "xdg-mime", fs::perms::owner_all);
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    std::string old_path = std::getenv("PATH");
    // The folder goes in front so that the script is found before an installed xdg-mime.
    setenv("PATH", ((home / "bin").string() + ":" + old_path).c_str(), 1);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    // No list of defaults yet: this user has never had the scheme.
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    auto r = qm::app::register_url_scheme("quillmate", "app.quillmate.desktop",
                                          "/opt/Quill mate/$quillmate");
    // Restored before the first ASSERT, which would leave the test and hand the changed variables
    // to the tests after it.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(r) << r.error().message;
    // The name doubles its ending because the identifier itself ends in ".desktop" and the file
    // extension is added to it.
    std::ifstream entry(home / "applications" / "app.quillmate.desktop.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), {});
    // The space requires the quotes, and within them the dollar sign needs a backslash. The %u
    // stays outside, where the desktop puts the link.
    EXPECT_NE(text.find("Exec=\"/opt/Quill mate/\\$quillmate\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillmate;\n"), std::string::npos) << text;
    std::ifstream mime(home / "mime.log");
    std::string call((std::istreambuf_iterator<char>(mime)), {});
    EXPECT_EQ(call, "default app.quillmate.desktop.desktop x-scheme-handler/quillmate\n");

    // The program file moved: the next start's registration points the entry at the new place.
    setenv("PATH", ((home / "bin").string() + ":" + old_path).c_str(), 1);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    auto moved = qm::app::register_url_scheme("quillmate", "app.quillmate.desktop",
                                              "/home/vet/Apps/quillmate");
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(moved) << moved.error().message;
    std::ifstream again(home / "applications" / "app.quillmate.desktop.desktop");
    std::string rewritten((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(rewritten.find("Exec=\"/home/vet/Apps/quillmate\" %u\n"), std::string::npos)
        << rewritten;
    // The entry must be replaced and not added to, so nothing of the old path may remain.
    EXPECT_EQ(rewritten.find("Quill mate"), std::string::npos) << rewritten;
    fs::remove_all(home);
}

TEST(SchemeRegistration, LeavesXdgMimeOutOnlyWhenTheDefaultIsAlreadyThisEntry) {
    fs::path home = fs::temp_directory_path() / ("qm-scheme-default-" + std::to_string(::getpid()));
    fs::create_directories(home / "bin");
    fs::create_directories(home / "config");
    std::ofstream(home / "bin" / "xdg-mime")
        << "#!/bin/sh\necho \"$@\" >> " << (home / "mime.log") << "\n";
    fs::permissions(home / "bin" / "xdg-mime", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH");
    setenv("PATH", ((home / "bin").string() + ":" + old_path).c_str(), 1);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    // Only the first name under Default Applications for exactly this scheme counts. Spaces and
    // Windows line ends do not matter, but second place, another group or the scheme quillmate-dev
    // leads to a call.
    const struct {
        const char* list;
        bool calls_xdg_mime;
    } cases[] = {
        {"[Default Applications]\nx-scheme-handler/quillmate=app.quillmate.desktop.desktop\n",
         false},
        {"[Default Applications]\r\n x-scheme-handler/quillmate = "
         "app.quillmate.desktop.desktop;other.desktop;\r\n",
         false},
        {"", true},
        {"[Default Applications]\nx-scheme-handler/quillmate=other.desktop;"
         "app.quillmate.desktop.desktop;\n",
         true},
        {"[Added Associations]\nx-scheme-handler/quillmate=app.quillmate.desktop.desktop\n", true},
        {"[Default Applications]\nx-scheme-handler/quillmate-dev=app.quillmate.desktop.desktop\n",
         true},
    };
    for (const auto& c : cases) {
        // The unnamed stream closes at the end of this statement, so the list is on disk before
        // the registration reads it, and it replaces the previous row's list.
        std::ofstream(home / "config" / "mimeapps.list") << c.list;
        // The log's existence is the test's signal, so a log from the row before must go first.
        // Removing a file that is not there is no error.
        fs::remove(home / "mime.log");
        auto r = qm::app::register_url_scheme("quillmate", "app.quillmate.desktop",
                                              "/opt/quillmate/quillmate");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(fs::exists(home / "mime.log"), c.calls_xdg_mime) << c.list;
        // The entry itself is written at every start, whatever the default.
        EXPECT_TRUE(fs::exists(home / "applications" / "app.quillmate.desktop.desktop"));
    }
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}
#endif

}  // namespace
