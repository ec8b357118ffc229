#include <sys/stat.h>

#include "base/text.hpp"
#include "opener/open.hpp"
#include "os/launch.hpp"

namespace qm::opener {
namespace {

// Starts `program` (looked up on PATH) with the target as its one argument; nothing in the
// target is ever interpreted.
Result<void> spawn_detached(const std::string& program, const std::string& argument) {
    if (auto started = os::launch_detached({program, argument}, os::ProgramLookup::on_path);
        !started) {
        return fail("failed to run " + program + ": " + started.error().message());
    }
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
