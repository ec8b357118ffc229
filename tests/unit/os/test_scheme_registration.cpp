/*
 * Checks how the program's path is cleaned of its extended-length prefix and, outside Windows, how
 * a URL scheme is registered through a desktop entry and xdg-mime. The registration tests each
 * create a DesktopHome first, which redirects the environment to a temporary folder. They then
 * call register_url_scheme and read back the entry it wrote and the log of xdg-mime calls. The
 * environment belongs to the whole process, so two such homes must not overlap.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/scheme_registration.hpp"

namespace fs = std::filesystem;

namespace {

// The prefix goes only where a drive path is left. Cutting it from \\?\UNC\server\share would
// leave UNC\server\share, a relative path, and the bare prefix has nothing after it, so both come
// back unchanged.
TEST(SchemeRegistration, DropsTheExtendedLengthPrefixOfDrivePathsOnly) {
    EXPECT_EQ(qm::os::without_extended_prefix("\\\\?\\C:\\Program Files\\Quillmate\\quillmate.exe"),
              "C:\\Program Files\\Quillmate\\quillmate.exe");
    EXPECT_EQ(qm::os::without_extended_prefix("C:\\q.exe"), "C:\\q.exe");
    EXPECT_EQ(qm::os::without_extended_prefix("\\\\?\\UNC\\server\\share\\q.exe"),
              "\\\\?\\UNC\\server\\share\\q.exe");
    EXPECT_EQ(qm::os::without_extended_prefix("\\\\?\\"), "\\\\?\\");
}

#ifndef _WIN32
// A home of the test's own with a recording xdg-mime first on PATH, so the test's own desktop
// settings stay untouched; the environment is back as it was when the home goes.
class DesktopHome {
public:
    // The members are set before the body runs, so m_old_path holds the PATH from before the
    // change below.
    explicit DesktopHome(const std::string& name)
        : m_home(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
          m_old_path(std::getenv("PATH")) {
        fs::create_directories(m_home / "bin");
        fs::create_directories(m_home / "config");
        // The script appends its arguments to the log. The log therefore exists only once xdg-mime
        // has been called, which the tests use as the sign of a call.
        std::ofstream(m_home / "bin" / "xdg-mime")
            << "#!/bin/sh\necho \"$@\" >> " << mime_log() << "\n";
        // Without the execute bit the search along PATH would pass over this script and could
        // reach the system's own xdg-mime.
        fs::permissions(m_home / "bin" / "xdg-mime", fs::perms::owner_all);
        // The old PATH stays behind the new folder, so other tools are still found.
        setenv("PATH", ((m_home / "bin").string() + ":" + m_old_path).c_str(), 1);
        setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
    }
    ~DesktopHome() {
        setenv("PATH", m_old_path.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_home);
    }
    // A copy would remove the folder and reset the environment a second time, while the first
    // object still relies on them.
    DesktopHome(const DesktopHome&) = delete;
    DesktopHome& operator=(const DesktopHome&) = delete;

    fs::path entry() const { return m_home / "applications" / "app.quillmate.desktop.desktop"; }
    fs::path mime_log() const { return m_home / "mime.log"; }
    fs::path defaults_list() const { return m_home / "config" / "mimeapps.list"; }

private:
    fs::path m_home;
    std::string m_old_path;
};

TEST(SchemeRegistration, WritesADesktopEntryThatHandsTheLinkOver) {
    // No list of defaults yet: this user has never had the scheme.
    DesktopHome home("qm-scheme");
    auto r = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop",
                                         "/opt/Quill mate/$quillmate");
    ASSERT_TRUE(r) << r.error().message;
    std::ifstream entry(home.entry());
    std::string text((std::istreambuf_iterator<char>(entry)), {});
    // The blank in the path calls for the quotes, and the dollar sign inside them must be written
    // as \$. The %u, which receives the link, stands outside the quotes.
    EXPECT_NE(text.find("Exec=\"/opt/Quill mate/\\$quillmate\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillmate;\n"), std::string::npos) << text;
    std::ifstream mime(home.mime_log());
    std::string call((std::istreambuf_iterator<char>(mime)), {});
    EXPECT_EQ(call, "default app.quillmate.desktop.desktop x-scheme-handler/quillmate\n");

    // The program file moved: the next start's registration points the entry at the new place.
    auto moved = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop",
                                             "/home/vet/Apps/quillmate");
    ASSERT_TRUE(moved) << moved.error().message;
    std::ifstream again(home.entry());
    std::string rewritten((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(rewritten.find("Exec=\"/home/vet/Apps/quillmate\" %u\n"), std::string::npos)
        << rewritten;
    // Nothing of the old path may remain: the entry is replaced, not added to.
    EXPECT_EQ(rewritten.find("Quill mate"), std::string::npos) << rewritten;
}

TEST(SchemeRegistration, LeavesXdgMimeOutOnlyWhenTheDefaultIsAlreadyThisEntry) {
    DesktopHome home("qm-scheme-default");
    // Only the first name in the list is the default: a second name after this entry changes
    // nothing, but this entry in second place still needs the call. Blanks around the key and
    // value and CRLF line ends are accepted. The same line under another group, or for the longer
    // scheme quillmate-dev, does not count.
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
        // Opening the stream empties the file, so each row sees its own list alone.
        std::ofstream(home.defaults_list()) << c.list;
        // A log left by an earlier row would pass for a call in this one. Removing a file that
        // does not exist is no error here, as after the rows without a call.
        fs::remove(home.mime_log());
        auto r = qm::os::register_url_scheme("quillmate", "app.quillmate.desktop",
                                             "/opt/quillmate/quillmate");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(fs::exists(home.mime_log()), c.calls_xdg_mime) << c.list;
        // The entry itself is written at every start, whatever the default.
        EXPECT_TRUE(fs::exists(home.entry()));
    }
}
#endif

}  // namespace
