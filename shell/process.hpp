#pragma once
// The process services the shell uses, under the names its callers know; the mechanisms live
// in os/.
#include <string>
#include <vector>

#include "os/executable.hpp"
#include "os/process_end.hpp"
#include "os/relaunch.hpp"

namespace qm::shell {

[[nodiscard]] inline Result<std::string> current_executable() {
    return os::executable_path_text();
}
using os::relaunch;
using os::terminate_process;

}  // namespace qm::shell
