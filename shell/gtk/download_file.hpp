#pragma once
// Where a download of the GTK backend is saved: a free name in the download folder, taken by
// creating the file, so that a download never lands on a file that is already there.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm::shell::gtk {

// A name that is safe to create in a folder, made from the name a server or page suggested:
// one path component, no control characters, no leading dots, bounded in length.
[[nodiscard]] std::string safe_download_name(std::string_view suggested);

// The n-th alternative to a taken name: "report.pdf" -> "report (n).pdf".
[[nodiscard]] std::string numbered_name(std::string_view name, unsigned n);

// Creates an empty file under the first free one of `name`, "name (1)", ... in `folder` and
// returns its path. The exclusive create is the reservation: a file that appears meanwhile is
// skipped over, never replaced.
[[nodiscard]] Result<std::string> reserve_download_file(const std::string& folder,
                                                        std::string_view suggested);

}  // namespace qm::shell::gtk
