// Programs are spawned directly, with no shell between, so nothing in their arguments is
// interpreted.
#include <sys/stat.h>

#include "os/detached.hpp"
#include "os/launch.hpp"

namespace qm::os {

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto started = launch_detached(argv, ProgramLookup::as_given); !started)
        return fail("could not start " + program.string() + ": " + started.error().message());
    return {};
}

Result<void> shell_start(const std::filesystem::path& program, const std::string& command_line) {
    // A file written from downloaded bytes has no execute bit; the Windows shell needs none.
    struct stat info {};
    if (::stat(program.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) == 0)
        (void)::chmod(program.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
    return start_detached(program, split_windows_arguments(command_line));
}

}  // namespace qm::os
