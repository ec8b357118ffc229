// The decisions the program makes about its installation at start: which starts of a new version
// count, when it goes back to the kept one, what the background update refuses afterwards, and
// what becomes of a switch a setup program left half done.
#include <gtest/gtest.h>

#include "src/start_guard.hpp"

namespace {

using qm::app::KeptVersion;
using qm::app::StartRecords;
using qm::app::StartVerdict;
using qm::app::SwitchRecovery;

StartRecords records_of(std::string trial, int unfinished, std::string proven,
                        std::string refused = "") {
    StartRecords records;
    records.trial = std::move(trial);
    records.unfinished = unfinished;
    records.proven = std::move(proven);
    records.refused = std::move(refused);
    return records;
}

qm::app::SwitchState state_of(bool journal, bool program_new, bool loader_new,
                              bool setup_running = false) {
    qm::app::SwitchState state;
    state.journal = journal;
    state.program_new = program_new;
    state.loader_new = loader_new;
    state.setup_running = setup_running;
    return state;
}

TEST(StartGuard, StartsOfANewVersionLeadToARollbackOnlyWhenNoneReachedItsFirstPage) {
    // Each row: what happens at one start ("start": a start that ends before its first page;
    // "page": a start that reaches it), and the verdict of that start.
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, StartVerdict>> starts;
    };
    const auto run = StartVerdict::run;
    const auto back = StartVerdict::roll_back;
    const std::vector<Row> table = {
        {"two failed starts, then the third goes back",
         {{"start", run}, {"start", run}, {"start", back}}},
        {"a first page in between proves the version",
         {{"start", run}, {"page", run}, {"start", run}, {"start", run}, {"start", run}}},
        {"the first start reaches its page",
         {{"page", run}, {"start", run}, {"start", run}, {"start", run}}},
        {"the second start reaches it late", {{"start", run}, {"page", run}, {"start", run}}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        StartRecords records = records_of("", 0, "2.3.5");
        for (size_t i = 0; i < row.starts.size(); ++i) {
            auto [kind, expected] = row.starts[i];
            auto plan = qm::app::plan_start(records, "2.4.0", KeptVersion::present);
            ASSERT_EQ(plan.verdict, expected) << "start " << i + 1;
            if (plan.verdict == back)
                break;
            if (plan.write)
                records = *plan.write;
            if (std::string(kind) == "page") {
                if (auto next = qm::app::first_page_reached(records, "2.4.0"))
                    records = *next;
            }
            // What is stored survives the file.
            records = qm::app::parse_start_records(qm::app::format_start_records(records));
        }
    }
}

TEST(StartGuard, NothingIsCountedOrWrittenWithoutAKeptVersionOrOnceProven) {
    StartRecords records = records_of("2.4.0", 5, "");
    // Nothing to go back to: every start runs and writes nothing.
    auto alone = qm::app::plan_start(records, "2.4.0", KeptVersion::absent);
    EXPECT_EQ(alone.verdict, StartVerdict::run);
    EXPECT_FALSE(alone.write);
    StartRecords proven = records_of("", 0, "2.4.0");
    auto plan = qm::app::plan_start(proven, "2.4.0", KeptVersion::present);
    EXPECT_EQ(plan.verdict, StartVerdict::run);
    EXPECT_FALSE(plan.write);
    EXPECT_FALSE(qm::app::first_page_reached(proven, "2.4.0"));
    // Another version installed later starts its own trial; the refusal stays.
    StartRecords after = records_of("2.4.0", 2, "2.3.5", "2.4.0");
    auto next = qm::app::plan_start(after, "2.4.1", KeptVersion::present);
    ASSERT_TRUE(next.write);
    EXPECT_EQ(*next.write, (records_of("2.4.1", 1, "2.3.5", "2.4.0")));
}

TEST(StartGuard, ARolledBackVersionIsRefusedUntilANewerOneIsOffered) {
    StartRecords records = records_of("2.4.0", 2, "2.3.5");
    auto back = qm::app::rolled_back(records, "2.4.0");
    // Reinstalled by an updater that does not know the refusal, it goes back at its first start.
    EXPECT_EQ(qm::app::plan_start(back, "2.4.0", KeptVersion::present).verdict,
              StartVerdict::roll_back);
    const std::vector<std::pair<const char*, bool>> offers = {
        {"2.4.0", true},  {"2.3.9", true},  {"2.4.0-rc.1", true},    {"2.4.0+1", false},
        {"2.4.1", false}, {"3.0.0", false}, {"not a version", false}};
    for (auto [offered, refused] : offers)
        EXPECT_EQ(qm::app::is_refused(offered, back), refused) << offered;
    EXPECT_FALSE(qm::app::is_refused("2.4.0", StartRecords{}));
}

TEST(StartGuard, DamagedRecordsReadAsNoRecords) {
    const std::vector<std::pair<const char*, StartRecords>> table = {
        {"", {}},
        {"trial 2.4.0\r\nunfinished 2\r\n", records_of("2.4.0", 2, "")},
        {"trial 2.4.0\nunfinished -3\n", records_of("2.4.0", 0, "")},
        {"trial 2.4.0\nunfinished 99999999999999999999\n", records_of("2.4.0", 0, "")},
        {"unfinished 2\n", {}},
        {"trial \x01\x02\nrefused ../x\nproven 2.3.5", records_of("", 0, "2.3.5")},
        {"trial 2.4.0\nunfin", records_of("2.4.0", 0, "")},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(qm::app::parse_start_records(text), expected) << text;
}

TEST(StartGuard, AnInterruptedSwitchIsCompletedOnlyWhereTheProgramIsAlreadyTheNewOne) {
    struct Row {
        qm::app::SwitchState state;
        SwitchRecovery expected;
    };
    const std::vector<Row> table = {
        {state_of(false, false, false), SwitchRecovery::none},
        {state_of(false, true, false), SwitchRecovery::discard},
        {state_of(false, true, true), SwitchRecovery::discard},
        {state_of(true, true, true), SwitchRecovery::undo},
        {state_of(true, false, true), SwitchRecovery::complete},
        {state_of(true, false, false), SwitchRecovery::complete},
        {state_of(true, true, true, true), SwitchRecovery::none},
        {state_of(false, true, false, true), SwitchRecovery::none},
    };
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(qm::app::plan_switch_recovery(table[i].state), table[i].expected) << "row " << i;
}

TEST(StartGuard, AHalfDoneRollbackIsFinishedOnlyOnceTheProgramIsTheKeptOne) {
    // Each row: journal, quillmate.exe.kept, WebView2Loader.dll.kept, quillmate-rollback.exe.
    using qm::app::RollbackRecovery;
    struct Row {
        bool journal, program_kept, loader_kept, helper;
        RollbackRecovery expected;
    };
    const std::vector<Row> table = {
        {false, false, false, false, RollbackRecovery::none},
        // Copies that no journal vouches for, or a helper left from a finished rollback.
        {false, true, false, false, RollbackRecovery::discard},
        {false, true, true, true, RollbackRecovery::discard},
        {false, false, false, true, RollbackRecovery::discard},
        // The running program is still the failing one: it cannot replace itself.
        {true, true, true, true, RollbackRecovery::discard},
        {true, true, false, true, RollbackRecovery::discard},
        // The program is the kept one already: the loader, the version file and the kept folder
        // follow.
        {true, false, true, true, RollbackRecovery::finish},
        {true, false, false, false, RollbackRecovery::finish},
    };
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        qm::app::RollbackState state{row.journal, row.program_kept, row.loader_kept, row.helper};
        EXPECT_EQ(qm::app::plan_rollback_recovery(state), row.expected) << "row " << i;
    }
}

}  // namespace
