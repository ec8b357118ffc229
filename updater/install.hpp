#pragma once
// Turning verified package bytes into a started installer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/available_update.hpp"
#include "updater/package.hpp"
#include "updater/settings.hpp"
// The two jobs an install leans on, for callers that include this header alone.
#include "updater/windows_command_line.hpp"
#include "updater/zip_extract.hpp"

namespace qm::updater {

enum class PackageKind { zip, nsis, msi, invalid };
enum class InstallerType { nsis, msi };

// Recognises a package from its first bytes.
[[nodiscard]] PackageKind detect_package_kind(std::string_view head);

// "<product>-<version>-updater-XXXXXX" in `parent`, six random alphanumerics.
[[nodiscard]] Result<std::filesystem::path> make_update_directory(
    const std::filesystem::path& parent, std::string_view product_name, std::string_view version);

struct FoundInstaller {
    std::filesystem::path path;
    InstallerType type;
};
// The first top-level entry named "*.exe" or "*.msi" (case-sensitive), in listing order.
[[nodiscard]] std::optional<FoundInstaller> find_installer(const std::filesystem::path& directory);

struct InstallerLaunch {
    // The update folder that holds the installer; removed again when the start fails.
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
};

// Steps 1-4 of an install: writes or extracts the installer under `temp_root` and says what
// to start. Nothing is started. On failure the update folder it made is gone again.
[[nodiscard]] Result<InstallerLaunch> prepare_installer(const InstallRequest& request,
                                                        const PackageBytes& package,
                                                        const std::filesystem::path& temp_root);

// Starts the installer, then runs the before-exit hook and the exit hook with status 0.
// Returns only on an error, the program still running (or when the exit hook returns, as in
// tests).
[[nodiscard]] Result<void> install_update(const AvailableUpdate& update,
                                          const DownloadedPackage& package);

}  // namespace qm::updater
