#pragma once
// Shows files in the system's file manager, selected, one window per folder.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qm::opener {

// Makes each path absolute, checks that it exists and has a parent folder, then asks the file
// manager to show each folder with its items selected. An empty list succeeds at once; the
// first path that fails ends it with that path's error.
[[nodiscard]] Result<void> reveal_items(const std::vector<std::string>& paths);

// A Windows path that names a network share or a device, with either slash: UNC paths
// (two leading slashes), the device namespaces (\\?\ and \\.\) and the object manager's (\??\).
// Even a check that such a path exists connects out with the user's credentials, or opens the
// device.
[[nodiscard]] bool is_network_or_device_path(std::string_view path);

// The system half: one folder and its items, all absolute. Per system file.
[[nodiscard]] Result<void> show_in_folder(const std::string& folder,
                                          const std::vector<std::string>& items);

}  // namespace qm::opener
