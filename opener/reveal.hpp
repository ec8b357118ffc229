#pragma once
// Shows files in the system's file manager, selected, one window per folder.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qm::opener {

// Makes each path absolute, checks that it exists and has a parent folder, then asks the file
// manager to show each folder with its items selected. An empty list succeeds at once; the
// first path that fails ends it with that path's error.
[[nodiscard]] Result<void> reveal_items(const std::vector<std::string>& paths);

// The system half: one folder and its items, all absolute. Per system file.
[[nodiscard]] Result<void> show_in_folder(const std::string& folder,
                                          const std::vector<std::string>& items);

}  // namespace qm::opener
