#pragma once
// The user's folders, by the numbers pages name them with (__SHELL__.path.BaseDirectory).
#include <optional>
#include <string>

namespace qm::os {

enum class BaseDirectory {
    audio = 1,
    cache,
    config,
    data,
    local_data,
    document,
    download,
    picture,
    public_,
    video,
    resource,
    temp,
    app_config,
    app_data,
    app_local_data,
    app_cache,
    app_log,
    desktop,
    executable,
    font,
    home,
    runtime,
    template_
};

// The folder on this system, or none when the system has no such folder for this user.
// `identifier` names the program's own folders under the user's.
[[nodiscard]] std::optional<std::string> base_directory(BaseDirectory directory,
                                                        const std::string& identifier);

}  // namespace qm::os
