// Programs are spawned directly, with no shell between, so nothing in their arguments is
// interpreted.
#include <spawn.h>
#include <sys/stat.h>

#include <system_error>

#include "os/detached.hpp"

extern char** environ;

namespace qm::os {

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        return fail("could not start " + program.string() + ": " +
                    std::error_code(rc, std::generic_category()).message());
    }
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
