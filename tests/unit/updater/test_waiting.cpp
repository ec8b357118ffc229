// An update kept for later is proven again from its bytes when it is taken, taken once, and
// never lets its record remove anything outside its own folder.
#include <gtest/gtest.h>

#include "tests/unit/updater/support.hpp"
#include "updater/download.hpp"
#include "updater/waiting_update.hpp"

namespace {
using namespace qm::updater;
namespace fs = std::filesystem;

// The version in this text is decoration; the tests take the version from the update and its
// signature.
constexpr std::string_view kBytes = "MZ a setup program of release 2.4.0";

// The members are public because the cases below change them through a Waiting&. A test derives
// from this class, and C++ does not let it reach protected members through a reference to the
// base.
class Waiting : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_dir = new qm::test::TempDir();
        s_key = new qm::test::MinisignKey(s_dir->path() / "key");
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_dir;
    }

    // One test calls this again for each of its cases, so it must undo whatever the last case did.
    // Assigning empty settings also drops a hook that a case has installed.
    void SetUp() override {
        fs::create_directories(m_packages);
        m_settings = {};
        m_settings.pubkey = s_key->pubkey_text();
        m_settings.product_name = "Quillmate";
        m_settings.current_version = qm::SemVer::parse("2.3.0").value();
    }

    // A verified download of 2.4.0 in the packages folder, kept for later.
    void keep() {
        AvailableUpdate update;
        update.version = "2.4.0";
        update.signature = s_key->signature_text(kBytes);
        update.settings = m_settings;
        auto file = PackageFile::from_bytes(m_packages, "Quillmate", "2.4.0", kBytes).value();
        // Verification comes before keeping and yields the identity that is stored with the
        // package.
        auto identity = verify_package(update, file).value();
        DownloadedPackage package{std::move(file), identity};
        ASSERT_TRUE(keep_waiting(update, package, record()));
        // The package object ends with this function, yet its folder stays on disk, since keeping
        // it hands the folder over to the record. The path is noted so that tests can follow it.
        m_folder = package.file.directory();
    }

    fs::path record() const { return m_packages / "waiting.json"; }
    size_t folders() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_packages), {}));
    }

    static inline qm::test::TempDir* s_dir = nullptr;
    static inline qm::test::MinisignKey* s_key = nullptr;
    qm::test::TempDir m_dir;
    // Built from m_dir, so it must be declared after it: members are initialised in the order of
    // declaration.
    fs::path m_packages = m_dir.path() / "updates";
    fs::path m_folder;
    UpdaterSettings m_settings;
};

TEST_F(Waiting, IsProvenAgainAndTakenOnce) {
    keep();
    ASSERT_TRUE(fs::exists(m_folder));
    // The result has two layers: an error, or a success that may hold no update.
    auto taken = take_waiting(record(), m_settings);
    ASSERT_TRUE(taken && *taken) << (taken ? "none" : taken.error().message);
    EXPECT_EQ((*taken)->update.version, "2.4.0");
    EXPECT_EQ((*taken)->package.identity.version, "2.4.0");
    EXPECT_EQ((*taken)->package.file.size(), kBytes.size());
    EXPECT_FALSE(fs::exists(record()));
    // Taken, the folder belongs to the package again and goes with it.
    taken->reset();
    EXPECT_FALSE(fs::exists(m_folder));
    // With the record gone, taking again succeeds but yields nothing; an empty place is not an
    // error.
    auto again = take_waiting(record(), m_settings);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Changed bytes or a changed key are errors, because the proof fails. A version already installed
// or since refused is an ordinary outcome that yields nothing. Either way the record and the
// folder are removed, so the next start does not meet them again.
TEST_F(Waiting, ThatNoLongerAppliesGoesWithItsFolder) {
    struct Case {
        const char* what;
        std::function<void(Waiting&)> change;
        bool error;
    };
    const Case cases[] = {
        {"bytes changed on disk",
         [](Waiting& t) {
             for (const auto& entry : fs::directory_iterator(t.m_folder))
                 qm::test::write_file(entry.path(), "MZ something else entirely");
         },
         true},
        {"the version installed meanwhile",
         [](Waiting& t) { t.m_settings.current_version = qm::SemVer::parse("2.4.0").value(); },
         false},
        {"refused since",
         [](Waiting& t) { t.m_settings.hooks.refused = [](const std::string&) { return true; }; },
         false},
        {"another key built in",
         [](Waiting& t) {
             // The key pair ends with the lambda, but the settings keep its public text, which is
             // all that verification needs.
             qm::test::MinisignKey other(t.m_dir.path() / "other");
             t.m_settings.pubkey = other.pubkey_text();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        keep();
        c.change(*this);
        auto taken = take_waiting(record(), m_settings);
        EXPECT_EQ(!taken, c.error);
        if (taken) {
            EXPECT_FALSE(*taken);
        }
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_FALSE(fs::exists(m_folder));
    }
}

TEST_F(Waiting, ARecordNeverReachesOutsideItsFolder) {
    // The name has the form of a real package folder, and the file in it exists, so the folder's
    // location is what must get the record refused.
    fs::path outside = m_dir.path() / "Quillmate-2.4.0-updater-AAAAAA";
    fs::create_directories(outside);
    qm::test::write_file(outside / "Quillmate-2.4.0-installer.exe", kBytes);
    // A step up to a sibling, the parent itself, an absolute path, and a plain name that lacks the
    // form of a package folder.
    for (std::string folder : {"../Quillmate-2.4.0-updater-AAAAAA", "..", "/tmp", "notes"}) {
        SCOPED_TRACE(folder);
        qm::test::write_file(record(), qm::Json{{"version", "2.4.0"},
                                                {"signature", "x"},
                                                {"folder", folder},
                                                {"file", "Quillmate-2.4.0-installer.exe"}}
                                           .dump());
        auto taken = take_waiting(record(), m_settings);
        ASSERT_FALSE(taken);
        // The message shows that the record is refused for its form, before its made-up signature
        // matters.
        EXPECT_EQ(taken.error().message, "the waiting update's record is damaged");
        EXPECT_TRUE(fs::exists(outside / "Quillmate-2.4.0-installer.exe"));
    }
    // Text that cannot be parsed is an error as well, and the record is still removed so that it
    // cannot fail again later.
    qm::test::write_file(record(), "{not json");
    EXPECT_FALSE(take_waiting(record(), m_settings));
    EXPECT_FALSE(fs::exists(record()));
}

// A folder is discarded if its name has the form of a package folder and the record does not name
// it. A folder with some other name is left alone.
TEST_F(Waiting, LeftoversOfStoppedDownloadsAreDiscardedTheWaitingOneKept) {
    keep();
    fs::create_directories(m_packages / "Quillmate-2.5.0-updater-BBBBBB");
    fs::create_directories(m_packages / "kept-by-someone");
    discard_unnamed_packages(record());
    EXPECT_TRUE(fs::exists(m_folder));
    EXPECT_TRUE(fs::exists(m_packages / "kept-by-someone"));
    EXPECT_FALSE(fs::exists(m_packages / "Quillmate-2.5.0-updater-BBBBBB"));
}

}  // namespace
