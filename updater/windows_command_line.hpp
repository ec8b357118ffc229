#pragma once
// The command lines of Windows installers: quoting of single arguments and the argument lists
// of NSIS setup programs and of msiexec.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/settings.hpp"

namespace qm::updater {

// Quoting of one argument for an NSIS setup program (the usual Windows command-line rules,
// with "/" also forcing quotes).
[[nodiscard]] std::string quote_nsis_argument(std::string_view arg);
// Quoting of one argument inside a Windows Installer property value.
[[nodiscard]] std::string quote_msi_property(std::string_view arg);

// How the Windows C runtime splits a command line into arguments (after the program name).
[[nodiscard]] std::vector<std::string> split_windows_arguments(std::string_view command_line);

[[nodiscard]] std::vector<std::string> nsis_arguments(
    InstallMode mode, const std::vector<std::string>& process_args,
    const std::vector<std::string>& installer_args,
    AfterInstall after = AfterInstall::start_program);
[[nodiscard]] std::vector<std::string> msi_arguments(
    InstallMode mode, std::string_view package_path, const std::vector<std::string>& process_args,
    const std::vector<std::string>& installer_args,
    AfterInstall after = AfterInstall::start_program);
// SYSTEMROOT's msiexec, or the bare name for the search path when the variable is unusable.
[[nodiscard]] std::string msiexec_program(const std::optional<std::string>& systemroot);

// The arguments joined with single spaces, nothing quoted: the text the Windows shell receives.
[[nodiscard]] std::string join_arguments(const std::vector<std::string>& args);

}  // namespace qm::updater
