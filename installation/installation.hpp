#pragma once
// The installation's protocol on Windows, in one place: the names of its files and folders, the
// record that names the current and the kept version, and the rule by which the launcher judges
// a start of a version on trial. The launcher, the program, the setup program (through the
// names CMake writes for it) and the Windows Installer package all take them from here.
//
// An installation folder holds the launcher (quillmate.exe, what the Start menu, the uninstall
// entry, the URL scheme and the taskbar point at), one folder per version (app-<version>, whole:
// the program and its loader), the record (installation.record) and install.log. The record is
// replaced in one step, written through to disk, and only ever names a folder that is complete
// and on disk.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm::installation {

// The launcher, at the top of the installation folder; the program has the same name inside
// its version folder, so that what a person sees in the task manager is Quillmate either way.
inline constexpr std::string_view kLauncherFile = "quillmate.exe";
inline constexpr std::string_view kProgramFile = "quillmate.exe";
inline constexpr std::string_view kLoaderFile = "WebView2Loader.dll";
inline constexpr std::string_view kRecordFile = "installation.record";
inline constexpr std::string_view kLogFile = "install.log";
inline constexpr std::string_view kVersionFolderPrefix = "app-";
// Where a setup program writes a version before it is complete; renamed to its own name once
// every file of it is on disk.
inline constexpr std::string_view kPartialSuffix = ".partial";
// Held by the setup program while it runs: a launcher started meanwhile changes no record.
inline constexpr std::string_view kSetupMutex = "Local\\QuillmateSetup";
// Held by a launcher while it reads and replaces the record, so that two starts at once count
// each failure once.
inline constexpr std::string_view kRecordMutex = "Local\\QuillmateInstallationRecord";
// The environment variable through which the launcher hands the program it judges two event
// handles, "<first document>,<orderly end>" in decimal; the program removes it from its own
// environment so that nothing it starts inherits it.
inline constexpr std::string_view kSignalsVariable = "QUILLMATE_LAUNCH_SIGNALS";

// The in-place layout that came before version folders, which a setup program converts: the
// program and its loader at the top, the version kept in previous\, the version file, the
// journals of a switch and of going back, the helper of going back, and the program's own start
// records in its data folder (the refusals a kept version of that layout still reads).
namespace legacy {
inline constexpr std::string_view kKeptFolder = "previous";
inline constexpr std::string_view kVersionFile = "version";
inline constexpr std::string_view kSwitchJournal = "update.journal";
inline constexpr std::string_view kRollbackJournal = "rollback.journal";
inline constexpr std::string_view kRollbackHelper = "quillmate-rollback.exe";
inline constexpr std::string_view kStartRecordsFile = "start-records.txt";
}  // namespace legacy

[[nodiscard]] std::string version_folder(std::string_view version);

struct Record {
    // The version the launcher starts.
    std::string current;
    // The proven version to go back to; empty when there is none.
    std::string kept;
    // Set to `current` while that version has not yet passed a judged start.
    std::string trial;
    // Failed starts of the version on trial.
    int failed = 0;
    // The newest version gone back from: neither the background update nor the page's updater
    // commands install it, or an older one, again; only a newer one.
    std::string refused;

    bool operator==(const Record&) const = default;
};

// Unknown or broken lines are skipped, and versions are read as versions; a record without a
// current version is none.
[[nodiscard]] std::optional<Record> parse_record(std::string_view text);
[[nodiscard]] std::string format_record(const Record& record);

// Whether `offered` is refused here: not newer than the version gone back from.
[[nodiscard]] bool is_refused(std::string_view offered, const Record& record);

// The failed starts after which the launcher goes back to the kept version.
inline constexpr int kFailedStartsBeforeGoingBack = 2;
// How long a version on trial has to show its first document (the loader page, the offline
// screen or the hosted application) before the launcher asks whether its window answers (one
// that does keeps waiting), and how long it must then run, unless it ends in an orderly way, for
// its start to pass.
inline constexpr int kFirstDocumentLimitSeconds = 60;
inline constexpr int kRunAfterFirstDocumentSeconds = 60;

// Whether a start is judged: only a version on trial, with a kept version to go back to.
[[nodiscard]] bool judged(const Record& record);

// What the launcher saw of one judged start.
struct Observed {
    bool created = true;          // the process could be created
    bool first_document = false;  // it said its window has its first document
    bool ended = false;           // it ended (within the time it was watched)
    bool orderly = false;         // it said, before it ended, that it ends on purpose
};
enum class StartOutcome {
    // Failures.
    not_created,
    ended_before_document,
    ended_after_document,
    no_first_document,
    // Says nothing either way: closed while loading, the session ending, the updater's exit.
    orderly_before_document,
    // The start passed: a first document, then a minute, or an orderly end.
    passed,
};
[[nodiscard]] StartOutcome outcome_of(const Observed& observed);
[[nodiscard]] bool is_failure(StartOutcome outcome);

struct Judgement {
    // The record to store; none when it stays as it is.
    std::optional<Record> write;
    // The kept version is current now and is started in the failed one's place.
    bool went_back = false;
    // The version gone back from, for the log.
    std::string failed_version;
};
[[nodiscard]] Judgement judge(const Record& record, StartOutcome outcome);

// What a setup program leaves once `version`'s folder is complete: it is current, and on trial
// when there is a proven version to keep. The proven version is kept (a version on trial never
// replaces it); the folders that are then neither current nor kept may go. Installed by hand
// (`by_hand`), a person chose the version: the refusal of it is lifted.
enum class InstalledBy { updater, hand };
[[nodiscard]] Record installed(const std::optional<Record>& before, std::string_view version,
                               InstalledBy by);

// The arguments of a Windows command line after the program's own name, as they stand, so that
// the launcher hands them on without splitting and quoting them again. The name is read by the
// rules of CreateProcess: up to the closing quote when it starts with one, else up to a blank.
[[nodiscard]] std::u16string_view arguments_after_program(std::u16string_view command_line);

// The program's side of a judged start: the two events the launcher handed it, taken from the
// environment once at start (and removed from it, and from what it starts), then set when its
// window has its first document and when it ends on purpose. All three do nothing in a program
// the launcher does not judge.
void take_launch_signals();
void signal_first_document();
void signal_orderly_end();

// The stored record of this installation, when the running program is one of its versions;
// none elsewhere (a development build, Linux).
[[nodiscard]] std::optional<Record> read_record();
// The launcher of the installation the running program belongs to (what the URL scheme is
// registered to); none where there is no installation.
[[nodiscard]] std::optional<std::string> launcher_path();
// Whether the installation refuses `offered` (see `is_refused` above); false where there is no
// installation.
[[nodiscard]] bool is_refused(std::string_view offered);

}  // namespace qm::installation
