#pragma once
// Turning verified package bytes into a started installer.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/package.hpp"
#include "updater/settings.hpp"

namespace qm::updater {

enum class PackageKind { zip, nsis, msi, invalid };
enum class InstallerType { nsis, msi };

// Recognises a package from its first bytes.
[[nodiscard]] PackageKind detect_package_kind(std::string_view head);

// Quoting of one argument for an NSIS setup program (the usual Windows command-line rules,
// with "/" also forcing quotes).
[[nodiscard]] std::string quote_nsis_argument(std::string_view arg);
// Quoting of one argument inside a Windows Installer property value.
[[nodiscard]] std::string quote_msi_property(std::string_view arg);

// How the Windows C runtime splits a command line into arguments (after the program name).
[[nodiscard]] std::vector<std::string> split_windows_arguments(std::string_view command_line);

[[nodiscard]] std::vector<std::string> nsis_arguments(
    InstallMode mode, const std::vector<std::string>& process_args,
    const std::vector<std::string>& installer_args);
[[nodiscard]] std::vector<std::string> msi_arguments(
    InstallMode mode, std::string_view package_path, const std::vector<std::string>& process_args,
    const std::vector<std::string>& installer_args);
// SYSTEMROOT's msiexec, or the bare name for the search path when the variable is unusable.
[[nodiscard]] std::string msiexec_program(const std::optional<std::string>& systemroot);

// "<product>-<version>-updater-XXXXXX" in `parent`, six random alphanumerics.
[[nodiscard]] Result<std::filesystem::path> make_update_directory(
    const std::filesystem::path& parent, std::string_view product_name, std::string_view version);

// Extracts every entry below `directory`. An archive with an entry that could land outside it
// (absolute names, drive or UNC prefixes, ".."), with a symbolic link or other special entry,
// or with a control character in a name is refused before anything is written.
[[nodiscard]] Result<void> extract_zip(const PackageBytes& archive,
                                       const std::filesystem::path& directory);

struct FoundInstaller {
    std::filesystem::path path;
    InstallerType type;
};
// The first top-level entry named "*.exe" or "*.msi" (case-sensitive), in listing order.
[[nodiscard]] std::optional<FoundInstaller> find_installer(const std::filesystem::path& directory);

struct InstallerLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
};

struct InstallRequest {
    std::string product_name;
    std::string version;
    WindowsOptions windows;
    // Program path first.
    std::vector<std::string> launch_args;
};

// Steps 1-4 of an install: writes or extracts the installer under `temp_root` and says what
// to start. Nothing is started.
[[nodiscard]] Result<InstallerLaunch> prepare_installer(const InstallRequest& request,
                                                        const PackageBytes& package,
                                                        const std::filesystem::path& temp_root);

[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace qm::updater
