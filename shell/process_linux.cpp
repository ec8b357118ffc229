/*
 * Finds the running executable through /proc, starts another copy of it, and ends the process.
 * relaunch does not end the current process; that is left to its caller.
 */
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/process.hpp"

extern char** environ;

namespace qm::shell {

Result<std::string> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail("could not read the executable path: " + ec.message());
    return path.string();
}

Result<void> relaunch(const std::vector<std::string>& args) {
    auto exe = current_executable();
    if (!exe)
        return std::unexpected(exe.error());
    std::vector<std::string> owned{*exe};
    owned.insert(owned.end(), args.begin(), args.end());
    // These pointers lead into the strings of owned, which must not grow from here on: a
    // reallocation would leave them dangling.
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0)
        return fail(std::string("could not relaunch: ") + std::strerror(rc));
    return {};
}

void terminate_process(int code) {
    // _Exit skips the usual exit steps, so buffered output is flushed first.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qm::shell
