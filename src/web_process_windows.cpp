#include "src/main_window.hpp"

namespace qm::app {

// The engine raises its navigation event before a navigation's request, for every frame apart.
Result<std::optional<std::string>> web_process_folder() {
    return std::nullopt;
}

}  // namespace qm::app
