#pragma once
// The launcher's part in a setup program: naming a version that the setup has written whole
// current, in the record, by the installation's own rule, converting an installation of the
// in-place layout first.
#include <string>
#include <string_view>
#include <vector>

namespace qm::launcher {

//   quillmate.exe --record-installed <installation folder> <version> updater|hand
//                 [<version of an in-place installation there>]
inline constexpr std::string_view kRecordInstalledOption = "--record-installed";

// The exit statuses the setup program tells apart.
enum SetupStepStatus : int {
    kRecorded = 0,
    kBadArguments = 2,
    kVersionIncomplete = 3,
    kNotWritten = 4,
};

// `args`: the command line, program path first.
[[nodiscard]] int record_installed(const std::vector<std::string>& args);

}  // namespace qm::launcher
