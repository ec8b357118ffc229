/*
 * Finds the running executable's path and starts it detached, handing back the error of whichever
 * step fails.
 */
#include "os/relaunch.hpp"

#include "os/detached.hpp"
#include "os/executable.hpp"

namespace qm::os {

Result<void> relaunch(const std::vector<std::string>& args) {
    auto exe = executable_path();
    if (!exe)
        return std::unexpected(exe.error());
    return start_detached(*exe, args);
}

}  // namespace qm::os
