#include <system_error>

#include "os/executable.hpp"

namespace qm::os {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail("could not read the executable path: " + ec.message());
    return path;
}

Result<std::string> executable_path_text() {
    auto path = executable_path();
    if (!path)
        return std::unexpected(path.error());
    return path->string();
}

}  // namespace qm::os
