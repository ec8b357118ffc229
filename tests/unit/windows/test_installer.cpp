// The installer's start on Windows: msiexec found through the real SYSTEMROOT, and argument
// lists that the Windows command-line parser splits back into what the updater meant.
#include <windows.h>
// CommandLineToArgvW lives in shellapi.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8_path.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;
using namespace qm::updater;
using Args = std::vector<std::string>;

namespace {

// What a Windows program started with `line` as its parameters sees as its arguments.
Args windows_split(const std::string& line) {
    auto wide = qm::utf8_to_utf16("setup.exe " + line);
    if (!wide)
        return {"<NUL>"};
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide->c_str()), &argc);
    Args out;
    for (int i = 1; i < argc; ++i)
        out.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    LocalFree(argv);
    return out;
}

std::string join(const Args& args) {
    std::string out;
    for (const auto& arg : args)
        out += (out.empty() ? "" : " ") + arg;
    return out;
}

class EnvironmentVariable {
public:
    explicit EnvironmentVariable(const wchar_t* name) : m_name(name) {
        DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        if (n > 0) {
            m_saved.resize(n);
            GetEnvironmentVariableW(name, m_saved.data(), n);
            m_saved.resize(n - 1);
            m_was_set = true;
        }
    }
    ~EnvironmentVariable() {
        SetEnvironmentVariableW(m_name, m_was_set ? m_saved.c_str() : nullptr);
    }
    const std::wstring& saved() const { return m_saved; }

private:
    const wchar_t* m_name;
    std::wstring m_saved;
    bool m_was_set = false;
};

class MsiInstall : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_root); }
    void TearDown() override {
        m_packages.clear();
        fs::remove_all(m_root);
    }

    qm::Result<InstallerLaunch> prepare() {
        std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
        InstallRequest request{"Quillmate",
                               "2.4.0",
                               {InstallMode::passive, {}},
                               {"quillmate.exe"},
                               InstallerKind::msi};
        m_packages.push_back(PackageFile::from_bytes(m_root, "Quillmate", "2.4.0", msi).value());
        return prepare_installer(request, m_packages.back());
    }

    fs::path m_root =
        fs::temp_directory_path() / ("qm-msi-" + std::to_string(GetCurrentProcessId()));
    std::vector<PackageFile> m_packages;
};

TEST_F(MsiInstall, StartsTheMsiexecOfTheSystemFolder) {
    EnvironmentVariable systemroot(L"SYSTEMROOT");
    ASSERT_FALSE(systemroot.saved().empty()) << "Windows always sets SYSTEMROOT";
    auto launch = prepare();
    ASSERT_TRUE(launch) << launch.error().message;
    fs::path expected = fs::path(systemroot.saved()) / "System32" / "msiexec.exe";
    EXPECT_EQ(launch->program.wstring(), expected.wstring());
    EXPECT_TRUE(fs::exists(launch->program)) << qm::path_to_utf8(launch->program);
}

TEST_F(MsiInstall, FallsBackToTheSearchPathWhenSystemrootIsUnusable) {
    EnvironmentVariable systemroot(L"SYSTEMROOT");
    const wchar_t unpaired[] = {L'C', L':', L'\\', 0xD800, L'x', 0};
    for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), unpaired}) {
        SetEnvironmentVariableW(L"SYSTEMROOT", value);
        auto launch = prepare();
        ASSERT_TRUE(launch) << launch.error().message;
        EXPECT_EQ(launch->program, fs::path("msiexec.exe"));
    }
}

TEST(InstallerCommandLine, WindowsGivesTheProgramItsArgumentsBack) {
    // Arguments of the running program that the NSIS installer hands back on relaunch.
    const Args process_args = {
        "quillmate://auth?code=a b&state=1",
        "C:\\Program Files\\Quillmate\\",  // trailing backslash before the closing quote
        "say \"hi\"",
        "a\"b",
        "back\\\\slashes\\\"quote",
        "/flag",
        "",
        "J\xC3\xBCrgen \xF0\x9F\x90\xBE",
    };
    Args expected = {"/P", "/R", "/UPDATE", "/ARGS"};
    expected.insert(expected.end(), process_args.begin(), process_args.end());
    EXPECT_EQ(windows_split(join(nsis_arguments(InstallMode::passive, process_args, {}))),
              expected);
}

TEST(InstallerCommandLine, SplitsLikeWindows) {
    const char* const lines[] = {
        "",
        "/S /R",
        "  spaced   out\targs ",
        "\"quoted arg\" plain",
        "a\\\\\\\"b c\\d",
        "\"ends with\\\\\" next",
        "mid\"dle quo\"te",
        "\\\\server\\share\\x.msi",
    };
    for (const char* line : lines)
        EXPECT_EQ(split_windows_arguments(line), windows_split(line)) << line;
}

}  // namespace
