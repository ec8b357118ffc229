#pragma once
// What the program decides about its own installation when it starts, before anything else:
// whether an update that a setup program left half done is completed or undone, whether this
// start of a newly installed version is counted, and whether a version that keeps ending before
// its first page goes back to the version kept beside it.
//
// The setup program switches versions by renames: the new pair is written as
// quillmate.exe.new and WebView2Loader.dll.new, a journal (update.journal) says that both are
// complete, the old pair is copied into previous\ (previous\version written last, so that a
// kept version without it is incomplete), then quillmate.exe is replaced, then the loader, and
// the journal goes. The program is replaced first because only a program that knows the journal
// can finish a switch; the loader is loaded late, so the program can still replace it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// Kept in the program's data folder, one "name value" line each.
struct StartRecords {
    // The version on trial: installed over a kept one, and not yet seen to reach its first page.
    std::string trial;
    // The trial version's starts that have not reached the first page (the one running included).
    int unfinished = 0;
    // The last version seen to reach its first page (the hosted application or the offline
    // screen: a network that is down is not the release's fault).
    std::string proven;
    // A version rolled back here; the background update does not install it again, only a newer
    // one.
    std::string refused;

    bool operator==(const StartRecords&) const = default;
};

// Unknown or broken lines are skipped: a damaged record never keeps the program from starting.
[[nodiscard]] StartRecords parse_start_records(std::string_view text);
[[nodiscard]] std::string format_start_records(const StartRecords& records);

// The starts of a new version that may end before its first page; the next one goes back.
inline constexpr int kUnfinishedStartsBeforeRollback = 2;

enum class StartVerdict { run, roll_back };
struct StartPlan {
    StartVerdict verdict = StartVerdict::run;
    // The records to store before going on; none when they stay as they are.
    std::optional<StartRecords> write;
};
enum class KeptVersion { absent, present };

// `running`: this program's version; `kept`: whether a complete previous version is there to go
// back to (without one, starts are not counted: there is nothing to go back to).
[[nodiscard]] StartPlan plan_start(const StartRecords& records, std::string_view running,
                                   KeptVersion kept);

// The records once `running` has reached its first page; none when nothing changes (a version
// not on trial writes nothing, so a start costs no write once a version has proven itself).
[[nodiscard]] std::optional<StartRecords> first_page_reached(const StartRecords& records,
                                                             std::string_view running);

// The records stored before going back from `running`: its trial stays counted, so that a
// rollback cut short is done again at the next start, and it is refused from now on.
[[nodiscard]] StartRecords rolled_back(StartRecords records, std::string_view running);

// Whether the background update leaves `offered` alone: it is not newer than a refused version.
[[nodiscard]] bool is_refused(std::string_view offered, const StartRecords& records);

// The files of the installation folder that tell how far a switch got.
struct SwitchState {
    bool journal = false;      // update.journal: the .new pair is complete
    bool program_new = false;  // quillmate.exe.new: the program is not replaced yet
    bool loader_new = false;   // WebView2Loader.dll.new
    bool setup_running = false;
};
enum class SwitchRecovery {
    none,
    // Replace what is left (only the loader can be: the program is replaced first).
    complete,
    // The running program is the old one and cannot replace its own file: drop the new pair.
    undo,
    // .new files without a journal: a setup that never finished writing them.
    discard,
};
[[nodiscard]] SwitchRecovery plan_switch_recovery(const SwitchState& state);

// Going back to the kept version never leaves the folder without quillmate.exe. The running
// program cannot replace its own file, and a kept version older than this knows nothing of going
// back, so the failing program copies the kept pair beside the installed one as
// quillmate.exe.kept and WebView2Loader.dll.kept and itself as quillmate-rollback.exe, writes a
// journal (rollback.journal) saying all three are complete, starts that copy and ends. The copy
// (the helper, known by its file name) waits until quillmate.exe is free, replaces the loader and
// then the program each by one rename, settles the version file, removes previous\ and the
// journal, and starts quillmate.exe with the arguments it was given. The kept version in
// previous\ stays whole until the program is replaced.
struct RollbackState {
    bool journal = false;       // rollback.journal: the copies beside are complete
    bool program_kept = false;  // quillmate.exe.kept: the program is not replaced yet
    bool loader_kept = false;   // WebView2Loader.dll.kept
    bool helper = false;        // quillmate-rollback.exe: a copy of itself from an earlier start
};
enum class RollbackRecovery {
    none,
    // Copies without a journal, or a journal whose switch never reached the program: the program
    // running is still the failing one, which cannot replace itself. Everything beside goes, and
    // the start records decide again (a rollback that they still call for starts over).
    discard,
    // The program is replaced already: the rest of the switch is done.
    finish,
};
[[nodiscard]] RollbackRecovery plan_rollback_recovery(const RollbackState& state);

// Called at each named step of a rollback; a test program ends the process there, as a power
// cut would. The program passes none.
using RollbackStep = void (*)(std::string_view step);

// Start-up of the installed program, before anything else (no-ops where the program is not
// installed by the setup program). `args`: the command line, program path first.
// Returns true when the process must end at once: a kept version was started in its place, or
// this process is the helper of a rollback and has done its part.
[[nodiscard]] bool guard_start(const std::vector<std::string>& args, std::string_view version,
                               RollbackStep at_step = nullptr);
// Called once the main window has its first document.
void note_first_page(std::string_view version);
// The records as stored (empty when there are none).
[[nodiscard]] StartRecords read_start_records();

}  // namespace qm::app
