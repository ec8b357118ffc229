#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "opener/open.hpp"

extern char** environ;

namespace qm::opener {
namespace {

// Spawns `program` (looked up on PATH) with its argument list; no shell is involved, so nothing
// in the target is ever interpreted. The child is reaped in the background.
Result<void> spawn_detached(const std::string& program, const std::string& argument) {
    std::string prog = program;
    std::string arg = argument;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0)
        return fail("failed to run " + program + ": " + std::strerror(rc));
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

Result<void> open(const std::string& target, const std::optional<std::string>& program) {
    if (target.find('\0') != std::string::npos ||
        (program && program->find('\0') != std::string::npos)) {
        return fail(kNulRefusal);
    }
    if (program && *program != "inAppBrowser")
        return spawn_detached(*program, target);
    // xdg-open sends folders to the file manager and everything else to its default handler.
    return spawn_detached("xdg-open", target);
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace qm::opener
