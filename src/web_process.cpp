#include <filesystem>
#include <system_error>

#include "filter/navigation.hpp"
#include "os/executable.hpp"
#include "src/main_window.hpp"

namespace qm::app {

Result<std::string> web_process_folder() {
    auto program = QM_TRY(os::executable_path());
    auto folder = program.parent_path() / filter::kWebProcessFolder;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / filter::kWebProcessModule, ec))
        return fail("the navigation filter of the web process is missing: " +
                    (folder / filter::kWebProcessModule).string());
    return folder.string();
}

}  // namespace qm::app
