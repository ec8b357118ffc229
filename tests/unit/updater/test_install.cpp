#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/unit/updater/support.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace {
using namespace qm::updater;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(PackageKind, IsRecognisedFromTheFirstBytes) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view head;
        PackageKind kind;
    } cases[] = {
        {"PK\x03\x04rest"sv, PackageKind::zip},
        {"PK\x05\x06"sv, PackageKind::zip},
        {"PK\x07\x08"sv, PackageKind::zip},
        {"PK00PK\x03\x04"sv, PackageKind::zip},
        {"PK\x01\x02"sv, PackageKind::invalid},
        {"MZ\x90\x00"sv, PackageKind::nsis},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, PackageKind::msi},
        {"\xD0\xCF\x11\xE0"sv, PackageKind::invalid},
        {"\x89PNG\r\n\x1a\n"sv, PackageKind::invalid},
        {"M"sv, PackageKind::invalid},
        {""sv, PackageKind::invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_package_kind(c.head), c.kind) << c.head;
}

TEST(Quoting, NsisArgumentsSurviveTheWindowsSplit) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"quillmate://auth?x=1", "\"quillmate://auth?x=1\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"q\"", "q\\\""},
        {"back\\\"slash", "back\\\\\\\"slash"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"/flag", "\"/flag\""},
    };
    for (const auto& c : cases) {
        std::string quoted = quote_nsis_argument(c.in);
        EXPECT_EQ(quoted, c.out) << c.in;
        // What the installer gets back after Windows splits the line is the original text.
        EXPECT_EQ(split_windows_arguments("/ARGS " + quoted), (Args{"/ARGS", c.in})) << c.in;
    }
}

TEST(Quoting, WindowsInstallerPropertiesFollowTheExamples) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "\"\"\"\""},         {"plain", "plain"},
        {"a b", "\"\"a b\"\""},   {"--path=C:\\My Files", "--path=\"\"C:\\My Files\"\""},
        {"-x=1", "-x=1"},         {"say \"hi\"", "\"\"say \"\"\"\"hi\"\"\"\"\"\""},
        {"=a b", "\"\"=a b\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_msi_property(c.in), c.out) << c.in;
}

TEST(InstallerArguments, FollowModeProcessArgumentsAndConfiguration) {
    EXPECT_EQ(nsis_arguments(InstallMode::passive, {}, {}), (Args{"/P", "/R", "/UPDATE", "/ARGS"}));
    EXPECT_EQ(nsis_arguments(InstallMode::quiet, {"quillmate://auth?x=1"}, {}),
              (Args{"/S", "/R", "/UPDATE", "/ARGS", "\"quillmate://auth?x=1\""}));
    EXPECT_EQ(nsis_arguments(InstallMode::basic_ui, {"a"}, {"/D=C:\\Program Files\\Q"}),
              (Args{"/UPDATE", "/ARGS", "a", "/D=C:\\Program Files\\Q"}));
    // A configured argument is not quoted, so a space splits it for the installer.
    EXPECT_EQ(split_windows_arguments("/UPDATE /ARGS a /D=C:\\Program Files\\Q"),
              (Args{"/UPDATE", "/ARGS", "a", "/D=C:\\Program", "Files\\Q"}));

    EXPECT_EQ(msi_arguments(InstallMode::passive, "C:\\T\\Q-2.4.0-installer.msi", {}, {}),
              (Args{"/i", "\"C:\\T\\Q-2.4.0-installer.msi\"", "/passive", "/promptrestart",
                    "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}));
    EXPECT_EQ(
        msi_arguments(InstallMode::basic_ui, "p.msi", {"a b", "--path=C:\\My Files", ""}, {"X=1"}),
        (Args{"/i", "\"p.msi\"", "/qb+", "/promptrestart", "X=1", "AUTOLAUNCHAPP=True",
              "LAUNCHAPPARGS=\"\"\"a b\"\" --path=\"\"C:\\My Files\"\" \"\"\"\"\""}));
    EXPECT_EQ(msi_arguments(InstallMode::quiet, "p.msi", {}, {})[2], "/quiet");

    // Installed as the user closes the program: the installer does not bring it back.
    EXPECT_EQ(nsis_arguments(InstallMode::passive, {"a"}, {}, AfterInstall::stay_closed),
              (Args{"/P", "/UPDATE", "/ARGS", "a"}));
    EXPECT_EQ(nsis_arguments(InstallMode::quiet, {}, {}, AfterInstall::stay_closed),
              (Args{"/S", "/UPDATE", "/ARGS"}));
    EXPECT_EQ(
        msi_arguments(InstallMode::passive, "p.msi", {"a"}, {"X=1"}, AfterInstall::stay_closed),
        (Args{"/i", "\"p.msi\"", "/passive", "/promptrestart", "X=1"}));

    EXPECT_EQ(msiexec_program(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
}

class Install : public ::testing::Test {
protected:
    // Builds a ZIP with the real tool from files given as name -> contents.
    std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
        fs::path src = m_dir / ("src-" + std::to_string(m_zips++));
        fs::create_directories(src);
        std::set<std::string> tops;
        for (const auto& [name, contents] : files) {
            fs::create_directories((src / name).parent_path());
            qm::test::write_file(src / name, contents);
            tops.insert(name.substr(0, name.find('/')));
        }
        std::string names;
        for (const auto& top : tops)
            names += " " + top;
        // Recursive, so that folders get entries of their own as release tools make them.
        qm::test::run("cd " + src.string() + " && zip -q -X -r out.zip" + names);
        return qm::test::read_file(src / "out.zip");
    }

    // ZIPs with entries `zip` refuses to write, made with python's zipfile in one run (the
    // interpreter is slow to start). Each script writes to the ZipFile `z`; bytes zipfile will
    // not write (a NUL in a name) are patched in afterwards through `subs`, (old, new) pairs of
    // equal length.
    std::vector<std::string> make_hostile_zips(const std::vector<std::string>& scripts) {
        std::string program =
            "import zipfile\n"
            "def link(z,name,target):\n"
            "    i=zipfile.ZipInfo(name); i.create_system=3; i.external_attr=(0o120777<<16)\n"
            "    z.writestr(i,target)\n"
            "def patch(path,subs):\n"
            "    data=open(path,'rb').read()\n"
            "    for old,new in subs: data=data.replace(old,new)\n"
            "    open(path,'wb').write(data)\n";
        std::vector<fs::path> outputs;
        for (const auto& script : scripts) {
            outputs.push_back(m_dir / ("hostile-" + std::to_string(m_zips++) + ".zip"));
            std::string path = "'" + outputs.back().string() + "'";
            program += "subs=[]\nz=zipfile.ZipFile(" + path + ",'w')\n" + script +
                       "z.close()\npatch(" + path + ",subs)\n";
        }
        qm::test::write_file(m_dir / "mk.py", program);
        qm::test::run("python3 " + (m_dir / "mk.py").string());
        std::vector<std::string> out;
        for (const auto& path : outputs)
            out.push_back(qm::test::read_file(path));
        return out;
    }

    // A package as a download leaves it, prepared; a package that was refused is dropped at
    // once, as its caller would drop it, and the others are kept until the test ends.
    qm::Result<InstallerLaunch> prepare(std::string_view bytes,
                                        InstallMode mode = InstallMode::passive,
                                        Args launch = {"/opt/quillmate/quillmate"},
                                        InstallerKind signed_kind = InstallerKind::nsis) {
        InstallRequest request{"Quillmate", "2.4.0", {mode, {}}, std::move(launch), signed_kind};
        auto package = PackageFile::from_bytes(m_root, "Quillmate", "2.4.0", bytes).value();
        auto launched = prepare_installer(request, package);
        if (launched)
            m_packages.push_back(std::move(package));
        return launched;
    }

    size_t entries(const fs::path& dir) const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    qm::test::TempDir m_dir;
    fs::path m_root = m_dir / "tmp";
    int m_zips = 0;
    std::vector<PackageFile> m_packages;

    void SetUp() override { fs::create_directories(m_root); }
};

TEST_F(Install, WritesRawInstallersUnderTheirNames) {
    std::string exe = "MZ\x90\x00 fake setup program";
    auto launch = prepare(exe, InstallMode::passive, {"/opt/q", "quillmate://auth?x=1"});
    ASSERT_TRUE(launch) << launch.error().message;
    std::string dir = launch->program.parent_path().filename().string();
    EXPECT_TRUE(std::regex_match(dir, std::regex("Quillmate-2\\.4\\.0-updater-[A-Za-z0-9]{6}")))
        << dir;
    EXPECT_EQ(launch->program.filename(), "Quillmate-2.4.0-installer.exe");
    EXPECT_EQ(qm::test::read_file(launch->program), exe);
    EXPECT_EQ(launch->args, (Args{"/P", "/R", "/UPDATE", "/ARGS", "\"quillmate://auth?x=1\""}));

    std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
    ::setenv("SYSTEMROOT", "C:\\Windows", 1);
    auto msi_launch = prepare(msi, InstallMode::passive, {"/opt/q"}, InstallerKind::msi);
    ::unsetenv("SYSTEMROOT");
    ASSERT_TRUE(msi_launch) << msi_launch.error().message;
    EXPECT_EQ(msi_launch->program, "C:\\Windows\\System32\\msiexec.exe");
    ASSERT_GE(msi_launch->args.size(), 2u);
    fs::path written = msi_launch->args[1].substr(1, msi_launch->args[1].size() - 2);
    EXPECT_EQ(written.filename(), "Quillmate-2.4.0-installer.msi");
    EXPECT_EQ(qm::test::read_file(written), msi);
    EXPECT_NE(written.parent_path(), launch->program.parent_path());
}

TEST_F(Install, FindsTheInstallerInAnArchive) {
    auto launch = prepare(make_zip(
        {{"readme.txt", "hello"}, {"docs/guide.txt", "guide"}, {"setup.exe", "MZ setup"}}));
    ASSERT_TRUE(launch) << launch.error().message;
    EXPECT_EQ(launch->program.filename(), "setup.exe");
    EXPECT_EQ(qm::test::read_file(launch->program), "MZ setup");
    EXPECT_EQ(qm::test::read_file(launch->program.parent_path() / "readme.txt"), "hello");
    EXPECT_EQ(qm::test::read_file(launch->program.parent_path() / "docs" / "guide.txt"), "guide");
    EXPECT_EQ(launch->args, (Args{"/P", "/R", "/UPDATE", "/ARGS"}));
    // What is started must still be what the verified archive holds.
    EXPECT_TRUE(hold_extracted(m_packages.back(), launch->directory, launch->program));
    qm::test::write_file(launch->program, "MZ setuq");
    auto swapped = hold_extracted(m_packages.back(), launch->directory, launch->program);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, "the installer changed on disk after it was extracted");

    auto upper = prepare(make_zip({{"SETUP.EXE", "MZ"}}));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, "binary for the current target not found in the archive");
    // The archive without an installer took its extracted files with it.
    EXPECT_EQ(entries(m_root), 1u);
}

TEST_F(Install, RunsOnlyTheInstallerKindTheSignatureNames) {
    std::string exe = "MZ\x90\x00 setup";
    std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
    struct Case {
        std::string bytes;
        InstallerKind signed_kind;
        const char* message;
    } cases[] = {
        {msi, InstallerKind::nsis,
         "the package is signed as an NSIS setup program, but holds a Windows Installer package"},
        {exe, InstallerKind::msi,
         "the package is signed as a Windows Installer package, but holds an NSIS setup program"},
        {make_zip({{"setup.msi", msi}}), InstallerKind::nsis,
         "the package is signed as an NSIS setup program, but holds a Windows Installer package"},
        // A package prepared without a signed kind is never run.
        {exe, InstallerKind::unknown,
         "the package is signed as no installer kind, but holds an NSIS setup program"},
    };
    for (const auto& c : cases) {
        auto launch = prepare(c.bytes, InstallMode::passive, {"/opt/q"}, c.signed_kind);
        ASSERT_FALSE(launch);
        EXPECT_EQ(launch.error().message, c.message);
    }
    EXPECT_EQ(entries(m_root), 0u);
}

TEST_F(Install, RefusesWhatIsNoInstallerWithoutWritingAnything) {
    for (std::string_view bytes :
         {std::string_view("M"), std::string_view("\x89PNG\r\n\x1a\n....")}) {
        auto launch = prepare(bytes);
        ASSERT_FALSE(launch);
        EXPECT_EQ(launch.error().message, "invalid updater binary format");
    }
    EXPECT_EQ(entries(m_root), 0u);
    auto broken = prepare("PK\x03\x04 not really an archive");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().message.empty());
    EXPECT_EQ(entries(m_root), 0u);
}

TEST_F(Install, RefusesArchivesThatCouldWriteOutsideTheirFolder) {
    const std::string outside = "outside the extraction directory";
    const std::string link = "is a symbolic link";
    const std::string control = "control character";
    struct Case {
        std::string script;
        std::string message;
    } cases[] = {
        {"z.writestr('../qm-escape.txt','MZ')\n", outside},
        {"z.writestr('ok/../../qm-escape.txt','MZ')\n", outside},
        {"z.writestr('/tmp/absolute.exe','MZ')\n", outside},
        {"z.writestr('C:/qm-escape.txt','MZ')\n", outside},
        {"z.writestr('C:qm-escape.txt','MZ')\n", outside},
        {"z.writestr('\\\\\\\\server\\\\share\\\\qm-escape.txt','MZ')\n", outside},
        {"z.writestr('a\\\\..\\\\..\\\\qm-escape.txt','MZ')\n", outside},
        {"link(z,'up','..')\nz.writestr('up/qm-escape.txt','MZ')\n", link},
        {"link(z,'abs','/tmp')\n", link},
        {"link(z,'sneaky','sub/../../x')\n", link},
        // The target's NUL hides ".." from a check of the whole text, and symlink() stops at it.
        {"link(z,'l','..\\0')\nz.writestr('l/qm-escape.txt','x')\n", link},
        // Chained, such links climb any number of levels.
        {"link(z,'a','..\\0')\nlink(z,'a/b','..\\0')\nlink(z,'a/b/c','..\\0')\n"
         "z.writestr('a/b/c/qm-escape.txt','x')\n",
         link},
        // Even a link that stays inside: the installer never needs one.
        {"z.writestr('data/x.txt','x')\nlink(z,'current','data')\n", link},
        // A named pipe or device node is no part of an installer either.
        {"i=zipfile.ZipInfo('pipe'); i.create_system=3; i.external_attr=(0o010644<<16)\n"
         "z.writestr(i,'')\n",
         "neither a file nor a folder"},
        {"z.writestr('setup\\x01.exe','MZ')\n", control},
        {"z.writestr('notes\\x1b[2J.txt','x')\n", control},
        {"z.writestr('del\\x7f.txt','x')\n", control},
        {"z.writestr('sub/line\\nbreak.txt','x')\n", control},
        // A NUL in a name does not cut it short: the rest is still judged.
        {"z.writestr('x.exe#/../../qm-escape.txt','MZ')\n"
         "subs.append((b'x.exe#/',b'x.exe\\x00/'))\n",
         outside},
    };
    std::vector<std::string> scripts;
    for (const auto& c : cases)
        scripts.push_back("z.writestr('setup.exe','MZ')\n" + c.script);
    auto zips = make_hostile_zips(scripts);
    for (size_t i = 0; i < zips.size(); ++i) {
        auto launch = prepare(zips[i]);
        ASSERT_FALSE(launch) << cases[i].script;
        EXPECT_NE(launch.error().message.find(cases[i].message), std::string::npos)
            << cases[i].script << " gave: " << launch.error().message;
        EXPECT_EQ(launch.error().message.find('\0'), std::string::npos);
    }
    // Nothing escaped at any level, and the refused archives left no update folder behind.
    for (fs::path level = m_root; level != level.root_path(); level = level.parent_path())
        EXPECT_FALSE(fs::exists(level / "qm-escape.txt")) << level;
    EXPECT_EQ(entries(m_root), 0u);
}

TEST_F(Install, StartsTheInstallerThenCleansUpAndExits) {
    fs::path record = m_dir / "installer-args.txt";
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + ".part && mv " +
                         record.string() + ".part " + record.string() + "\n";
    std::string zip = make_zip({{"readme.txt", "r"}, {"setup.exe", script}});

    std::vector<std::string> events;
    AvailableUpdate update;
    update.settings.product_name = "Quillmate";
    update.version = "2.4.0";
    update.settings.launch_args = {"/opt/quillmate/quillmate", "quillmate://auth?x=1", "two words"};
    update.settings.hooks.before_exit = [&] { events.push_back("before_exit"); };
    update.settings.hooks.exit_process = [&](int status) {
        events.push_back("exit " + std::to_string(status));
    };
    ReleaseIdentity identity{"Quillmate", "2.4.0", "windows", "x86_64", InstallerKind::nsis};
    auto package = [&](std::string_view bytes) {
        return DownloadedPackage{
            PackageFile::from_bytes(m_root, "Quillmate", "2.4.0", bytes).value(), identity};
    };
    {
        auto downloaded = package(zip);
        auto installed = install_update(update, downloaded);
        ASSERT_TRUE(installed) << installed.error().message;
    }
    EXPECT_EQ(events, (Args{"before_exit", "exit 0"}));
    // The started installer owns the folder now: dropping the package leaves it.
    EXPECT_EQ(entries(m_root), 1u);

    for (int i = 0; i < 200 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(qm::test::read_file(record),
              "/P\n/R\n/UPDATE\n/ARGS\nquillmate://auth?x=1\ntwo words\n");

    events.clear();
    auto not_installer = package("x");
    auto refused = install_update(update, not_installer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid updater binary format");
    EXPECT_TRUE(events.empty());
}

TEST_F(Install, AnInstallerThatCannotStartLeavesNoFolderAndTheProgramRunsOn) {
    // Bytes that look like a setup program to the updater but that no system can execute, as
    // a setup stopped by a policy or a virus scanner looks to the program.
    std::vector<std::string> events;
    AvailableUpdate update;
    update.settings.product_name = "Quillmate";
    update.version = "2.4.0";
    update.settings.launch_args = {"/opt/quillmate/quillmate"};
    update.settings.hooks.before_exit = [&] { events.push_back("before_exit"); };
    update.settings.hooks.exit_process = [&](int status) {
        events.push_back("exit " + std::to_string(status));
    };
    {
        DownloadedPackage package{
            PackageFile::from_bytes(m_root, "Quillmate", "2.4.0", "MZ\x90 not a program").value(),
            {"Quillmate", "2.4.0", "windows", "x86_64", InstallerKind::nsis}};
        auto installed = install_update(update, package);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().message.starts_with("the installer could not be started: "))
            << installed.error().message;
        EXPECT_TRUE(events.empty());
        // The package still owns its folder, so a page may try again; dropped, it takes it.
        EXPECT_EQ(entries(m_root), 1u);
    }
    EXPECT_EQ(entries(m_root), 0u);
}

}  // namespace
