// The package on disk: its folder, its name from its first bytes, and who removes it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/random.hpp"
#include "updater/package_file.hpp"

namespace {
using namespace qm::updater;
namespace fs = std::filesystem;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Plain files and folders only, so that the test runs under wine as well.
class TempDir {
public:
    TempDir()
        : m_path(fs::temp_directory_path() /
                 ("qm-package-test-" + qm::random_alphanumeric(10).value())) {
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PackageFile, IsNamedByItsFirstBytesAndGoesWithItsFolder) {
    using namespace std::string_view_literals;
    TempDir root;
    struct Case {
        std::string_view bytes;
        const char* name;
        PackageKind kind;
    } cases[] = {
        {"MZ\x90\x00 setup program"sv, "Quillmate-2.4.0-installer.exe", PackageKind::nsis},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package"sv, "Quillmate-2.4.0-installer.msi",
         PackageKind::msi},
        {"PK\x03\x04 archive"sv, "Quillmate-2.4.0-package.zip", PackageKind::zip},
        // Shorter than the eight bytes that decide every kind.
        {"MZ"sv, "Quillmate-2.4.0-installer.exe", PackageKind::nsis},
        {"\x89PNG\r\n\x1a\n image"sv, "Quillmate-2.4.0-package", PackageKind::invalid},
        {""sv, "Quillmate-2.4.0-package", PackageKind::invalid},
    };
    for (const auto& c : cases) {
        {
            auto file = PackageFile::create(root.path(), "Quillmate", "2.4.0").value();
            std::string dir = file.directory().filename().string();
            EXPECT_TRUE(
                std::regex_match(dir, std::regex("Quillmate-2\\.4\\.0-updater-[A-Za-z0-9]{6}")))
                << dir;
            // Arriving one byte at a time, as a slow link may deliver it.
            for (char byte : c.bytes)
                ASSERT_TRUE(file.append(bytes_of(std::string_view(&byte, 1))));
            ASSERT_TRUE(file.finish());
            EXPECT_EQ(file.path(), file.directory() / c.name) << c.name;
            EXPECT_EQ(file.kind(), c.kind) << c.name;
            EXPECT_EQ(read_file(file.path()), c.bytes) << c.name;
            EXPECT_EQ(entries(file.directory()), 1u);
        }
        EXPECT_EQ(entries(root.path()), 0u) << c.name;
    }
}

TEST(PackageFile, StartsOverAndStaysWhenHandedToAnInstaller) {
    TempDir root;
    auto file = PackageFile::create(root.path(), "Quillmate", "2.4.0").value();
    ASSERT_TRUE(file.append(bytes_of("PK\x03\x04 half an archive")));
    // The server sends another package from its first byte: the name follows the new bytes.
    ASSERT_TRUE(file.restart());
    ASSERT_TRUE(file.append(bytes_of("MZ whole setup")));
    ASSERT_TRUE(file.finish());
    EXPECT_EQ(file.path().filename(), "Quillmate-2.4.0-installer.exe");
    EXPECT_EQ(file.size(), 14u);
    EXPECT_EQ(entries(file.directory()), 1u);
    std::string read;
    ASSERT_TRUE(file.read([&](auto block) { read.append(block.begin(), block.end()); }, 4));
    EXPECT_EQ(read, "MZ whole setup");
#ifdef _WIN32
    // Held for the installer: nobody may change, rename or delete the verified file.
    EXPECT_FALSE(std::ofstream(file.path(), std::ios::binary | std::ios::app).is_open());
    std::error_code ec;
    EXPECT_FALSE(fs::remove(file.path(), ec));
    fs::rename(file.path(), file.directory() / "other.exe", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(read_file(file.path()), "MZ whole setup");
#endif

    // Only one install at a time.
    EXPECT_TRUE(file.claim());
    EXPECT_FALSE(file.claim());
    file.release_claim();
    EXPECT_TRUE(file.claim());

    fs::path dir = file.directory();
    file.hand_over();
    { PackageFile dropped = std::move(file); }
    EXPECT_TRUE(fs::exists(dir / "Quillmate-2.4.0-installer.exe"));
}

}  // namespace
