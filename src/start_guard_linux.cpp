#include "src/start_guard.hpp"

namespace qm::app {

// On Linux the program is not installed by the setup program: there is no kept version, no
// journal and nothing to count.
bool guard_start(const std::vector<std::string>&, std::string_view, RollbackStep) {
    return false;
}

void note_first_page(std::string_view) {}

StartRecords read_start_records() {
    return {};
}

}  // namespace qm::app
