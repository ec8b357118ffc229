// The installation's protocol: the record as stored, how the launcher judges the starts of a
// version on trial and when it goes back, what a setup program names current and keeps, and
// what the update refuses afterwards.
#include <gtest/gtest.h>

#include "installation/installation.hpp"

namespace {

using qm::installation::InstalledBy;
using qm::installation::Observed;
using qm::installation::Record;
using qm::installation::StartOutcome;

Record record_of(std::string current, std::string kept, bool trial = false, int failed = 0,
                 std::string refused = "") {
    // The trial field holds the version text, not a flag, and equals the current version while a
    // trial runs. Without a trial the failure count is forced to 0. The current version is copied,
    // not moved, because it is read again for the trial field.
    Record record{current, std::move(kept), trial ? current : "", trial ? failed : 0,
                  std::move(refused)};
    return record;
}

// What is stored survives the file.
Record stored(const Record& record) {
    // Formats and parses the record as the launcher would between two starts, so a field lost in
    // the file shows up in whichever test uses it. A record that does not parse is reported, and
    // the test goes on with an empty one.
    auto read = qm::installation::parse_record(qm::installation::format_record(record));
    EXPECT_TRUE(read);
    return read.value_or(Record{});
}

// An orderly end only matters once the program has ended. Before the first document it makes the
// start neutral; after it, the start passes. A program still running at the end of the observation
// passes if it showed its document and fails if it did not.
TEST(Installation, EveryObservedStartHasOneVerdict) {
    struct Row {
        const char* what;
        Observed observed;
        StartOutcome expected;
    };
    // created, first document, ended, orderly
    const std::vector<Row> table = {
        {"the program file is gone or no image",
         {false, false, false, false},
         StartOutcome::not_created},
        {"exits at once, crashes, a missing DLL",
         {true, false, true, false},
         StartOutcome::ended_before_document},
        {"closed while loading, session end, the updater's exit",
         {true, false, true, true},
         StartOutcome::orderly_before_document},
        {"a window that never shows a page",
         {true, false, false, false},
         StartOutcome::no_first_document},
        {"crashes within a minute of its page",
         {true, true, true, false},
         StartOutcome::ended_after_document},
        {"closed by the user after its page", {true, true, true, true}, StartOutcome::passed},
        {"runs a minute after its page", {true, true, false, false}, StartOutcome::passed},
    };
    for (const auto& row : table) {
        auto outcome = qm::installation::outcome_of(row.observed);
        EXPECT_EQ(outcome, row.expected) << row.what;
        // Orderly ends before the document and passed starts are the only outcomes that do not
        // count against a version.
        EXPECT_EQ(qm::installation::is_failure(outcome),
                  row.expected != StartOutcome::orderly_before_document &&
                      row.expected != StartOutcome::passed)
            << row.what;
    }
}

TEST(Installation, TwoFailedStartsOfAVersionOnTrialGoBackToTheKeptOne) {
    const auto fail = StartOutcome::ended_before_document;
    const auto orderly = StartOutcome::orderly_before_document;
    const auto pass = StartOutcome::passed;
    struct Row {
        const char* what;
        std::vector<StartOutcome> starts;
        // The start (counted from 1) that goes back; 0 for none.
        size_t goes_back;
    };
    // In the second row the failures are starts 2 and 5; the orderly ends neither count nor reset,
    // so the fifth start goes back. In the fourth row the pass ends the trial, and the three
    // failures after it are no longer judged.
    const std::vector<Row> table = {
        {"two failures", {fail, StartOutcome::not_created}, 2},
        {"orderly ends between them count for nothing", {orderly, fail, orderly, orderly, fail}, 5},
        {"a hung window and a late crash",
         {StartOutcome::no_first_document, StartOutcome::ended_after_document},
         2},
        {"a passed start proves the version", {fail, pass, fail, fail, fail}, 0},
        {"healthy starts that end early", {orderly, orderly, orderly, pass}, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        Record record = record_of("2.4.0", "2.3.5", true);
        size_t went_back = 0;
        // Each start is judged from the record the previous one left, as separate runs of the
        // launcher would do. The loop stops at the start that goes back, but only after that
        // start's record has been taken over, since the checks below read it.
        for (size_t i = 0; i < row.starts.size() && !went_back; ++i) {
            auto judgement = qm::installation::judge(record, row.starts[i]);
            if (judgement.went_back) {
                went_back = i + 1;
                EXPECT_EQ(judgement.failed_version, "2.4.0");
            }
            // A judgement without a record to write leaves the old one in force.
            if (judgement.write)
                record = stored(*judgement.write);
        }
        EXPECT_EQ(went_back, row.goes_back);
        if (row.goes_back) {
            // The kept version is current and not judged; nothing is kept behind it.
            EXPECT_EQ(record, record_of("2.3.5", "", false, 0, "2.4.0"));
            EXPECT_FALSE(qm::installation::judged(record));
        } else {
            EXPECT_EQ(record.current, "2.4.0");
        }
    }
}

// Going back needs both a running trial and a kept version to return to. Each of the three records
// lacks at least one, so even a start that was never created changes nothing.
TEST(Installation, OnlyAVersionOnTrialWithAKeptOneIsJudged) {
    for (const Record& record :
         {record_of("2.4.0", "", true), record_of("2.4.0", "2.3.5"), record_of("2.4.0", "")}) {
        EXPECT_FALSE(qm::installation::judged(record));
        EXPECT_FALSE(qm::installation::judge(record, StartOutcome::not_created).write);
    }
}

TEST(Installation, ASetupKeepsTheProvenVersionAndPutsTheNewOneOnTrial) {
    struct Row {
        const char* what;
        std::optional<Record> before;
        const char* version;
        InstalledBy by;
        Record expected;
    };
    const auto updater = InstalledBy::updater;
    const std::vector<Row> table = {
        {"a first installation", std::nullopt, "2.3.5", updater, record_of("2.3.5", "")},
        {"over a proven version", record_of("2.3.5", ""), "2.4.0", updater,
         record_of("2.4.0", "2.3.5", true)},
        {"over a version on trial: the proven one stays kept", record_of("2.4.0", "2.3.5", true, 1),
         "2.4.1", updater, record_of("2.4.1", "2.3.5", true)},
        {"the same version again keeps its trial", record_of("2.4.0", "2.3.5", true, 1), "2.4.0",
         updater, record_of("2.4.0", "2.3.5", true, 1)},
        {"the kept version installed again is current and proven",
         record_of("2.4.0", "2.3.5", true, 1), "2.3.5", updater, record_of("2.3.5", "")},
        {"a refusal stays for the updater", record_of("2.3.5", "", false, 0, "2.4.0"), "2.4.1",
         updater, record_of("2.4.1", "2.3.5", true, 0, "2.4.0")},
        {"installed by hand, a refused version is lifted",
         record_of("2.3.5", "", false, 0, "2.4.0"), "2.4.0", InstalledBy::hand,
         record_of("2.4.0", "2.3.5", true)},
    };
    // The result goes through the file format before it is compared, so each row also shows that
    // the new record can be stored and read back.
    for (const auto& row : table)
        EXPECT_EQ(stored(qm::installation::installed(row.before, row.version, row.by)),
                  row.expected)
            << row.what;
}

// With 2.4.0 refused, everything up to it is refused too: 2.3.9 is older, and a release candidate
// ranks below its release. The build suffix in 2.4.0+1 is enough to count as newer here. Text that
// is no version is not refused by this check.
TEST(Installation, AVersionGoneBackFromIsRefusedUntilANewerOneIsOffered) {
    Record record = record_of("2.3.5", "", false, 0, "2.4.0");
    const std::vector<std::pair<const char*, bool>> offers = {
        {"2.4.0", true},  {"2.3.9", true},  {"2.4.0-rc.1", true},    {"2.4.0+1", false},
        {"2.4.1", false}, {"3.0.0", false}, {"not a version", false}};
    for (auto [offered, refused] : offers)
        EXPECT_EQ(qm::installation::is_refused(offered, record), refused) << offered;
    // An empty record refuses nothing.
    EXPECT_FALSE(qm::installation::is_refused("2.4.0", Record{}));
}

TEST(Installation, DamagedRecordsNameNothingThatCouldLeaveTheFolder) {
    // A missing or unusable current version rejects the whole record. Damage elsewhere costs only
    // that field: a trial of a version that is not current is dropped with its count, a kept
    // version equal to the current one is dropped, and a negative count becomes 0. Windows line
    // ends are accepted, and the cut-off last line is ignored.
    const std::vector<std::pair<const char*, std::optional<Record>>> table = {
        {"", std::nullopt},
        {"kept 2.3.5\n", std::nullopt},
        {"current ..\\..\\x\nkept 2.3.5\n", std::nullopt},
        {"current 2.4.0\r\nkept 2.3.5\r\ntrial 2.4.0\r\nfailed 1\r\n",
         record_of("2.4.0", "2.3.5", true, 1)},
        {"current 2.4.0\nkept 2.3.5\ntrial 2.4.0\nfailed -3\n", record_of("2.4.0", "2.3.5", true)},
        {"current 2.4.0\nkept 2.3.5\ntrial 2.3.5\nfailed 1\n", record_of("2.4.0", "2.3.5")},
        {"current 2.4.0\nkept 2.4.0\nrefused x/../y\n", record_of("2.4.0", "")},
        {"current 2.4.0\nfailed 99999999999999999999\nkep", record_of("2.4.0", "")},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(qm::installation::parse_record(text), expected) << text;
}

// Only the program name and the blanks after it are removed. The rest keeps its quotes and
// backslashes, so the program that receives it splits it as it would have split the original line.
TEST(Installation, TheLauncherHandsOnTheArgumentsAsTheyStand) {
    // A quoted program name ends at its closing quote even if no blank follows, as in the fourth
    // row. If the quote is never closed, the whole line is the name and no arguments are left.
    const std::vector<std::pair<std::u16string_view, std::u16string_view>> table = {
        {u"quillmate.exe", u""},
        {u"\"C:\\Program Files\\quillmate.exe\" quillmate://auth?x=1", u"quillmate://auth?x=1"},
        {u"quillmate.exe  \t\"a b\" \"c\\\"d\"", u"\"a b\" \"c\\\"d\""},
        {u"\"C:\\q uill\\quillmate.exe\"\"x\"", u"\"x\""},
        {u"\"unclosed quote", u""},
    };
    for (const auto& [line, expected] : table)
        EXPECT_EQ(qm::installation::arguments_after_program(line), expected);
}

}  // namespace
