#include "src/background_update.hpp"

namespace qm::app {

void background_update(shell::AppHandle) {
    // Wired to the update engine once it lands; until then there is nothing to check.
}

}  // namespace qm::app
