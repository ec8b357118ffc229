#pragma once
// Turning a verified package into a started installer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/package_file.hpp"
#include "updater/settings.hpp"
// The two jobs an install leans on, for callers that include this header alone.
#include "updater/windows_command_line.hpp"
#include "updater/zip_extract.hpp"

namespace qm::updater {

enum class InstallerType { nsis, msi };

struct FoundInstaller {
    std::filesystem::path path;
    InstallerType type;
};
// The first top-level entry named "*.exe" or "*.msi" (case-sensitive), in listing order.
[[nodiscard]] std::optional<FoundInstaller> find_installer(const std::filesystem::path& directory);

struct InstallerLaunch {
    // The package's update folder, which holds the installer.
    std::filesystem::path directory;
    std::filesystem::path program;
    std::vector<std::string> args;
};

struct InstallRequest {
    std::string product_name;
    std::string version;
    WindowsOptions windows;
    // Program path first.
    std::vector<std::string> launch_args;
    // The installer kind the package's signature names; a package holding another is refused.
    InstallerKind signed_kind = InstallerKind::unknown;
    AfterInstall after_install = AfterInstall::start_program;
};

// The first part of an install: finds the installer in the package's folder (extracting an
// archive there first, and holding the extracted installer as the package is held) and says
// what to start. Nothing is started. Whatever it extracts goes with the package's folder.
[[nodiscard]] Result<InstallerLaunch> prepare_installer(const InstallRequest& request,
                                                        PackageFile& package);

// Starts the installer, hands it the package's folder, then runs the before-exit hook and the
// exit hook with status 0. Returns only on an error, the program still running (or when the exit
// hook returns, as in tests); the package then still owns its folder.
[[nodiscard]] Result<void> install_update(const AvailableUpdate& update,
                                          DownloadedPackage& package);

}  // namespace qm::updater
