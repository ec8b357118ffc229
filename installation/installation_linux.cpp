#include "installation/installation.hpp"

namespace qm::installation {

// On Linux the program has no installation of its own: nothing is kept, judged or refused.
void take_launch_signals() {}
void signal_first_document() {}
void signal_orderly_end() {}

std::optional<Record> read_record() {
    return std::nullopt;
}

std::optional<std::string> launcher_path() {
    return std::nullopt;
}

bool is_refused(std::string_view) {
    return false;
}

}  // namespace qm::installation
