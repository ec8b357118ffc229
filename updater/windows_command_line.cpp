/*
 * Builds the argument lists that start NSIS and MSI installers, including the arguments the
 * program should get when it is started again. Each installer has its own quoting function,
 * because an NSIS argument stands on the command line directly while an MSI one sits inside a
 * quoted property value. Quoting happens while the lists are built; joining adds only spaces, so
 * whatever needs quotes must have them by then.
 */
#include "updater/windows_command_line.hpp"

#include "base/text.hpp"
#include "os/detached.hpp"

namespace qm::updater {

std::string quote_nsis_argument(std::string_view raw) {
    std::string arg = utf8_lossy(raw);
    bool quote = arg.empty() || arg.find_first_of(" \t/") != std::string::npos;
    std::string out;
    if (quote)
        out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // A quote preceded by n backslashes must become 2n+1 backslashes and the quote.
            if (c == '"')
                out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        // Trailing backslashes would otherwise escape the closing quote.
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string quote_msi_property(std::string_view raw) {
    std::string arg = utf8_lossy(raw);
    // The result goes between the quotes of a property value, where two quotes stand for one. The
    // four returned here are thus read as "", an empty argument, and a quote inside an argument
    // also needs four.
    if (arg.empty())
        return "\"\"\"\"";
    if (arg.find_first_of(" \"") == std::string::npos)
        return arg;
    std::string escaped;
    for (char c : arg) {
        if (c == '"') {
            escaped += "\"\"\"\"";
        } else {
            escaped += c;
        }
    }
    auto eq = escaped.find('=');
    // For an option with a value only the value is quoted: -x=a b becomes -x=""a b"".
    if (escaped.starts_with('-') && eq != std::string::npos) {
        std::string out = escaped.substr(0, eq);
        out.append("=\"\"").append(escaped, eq + 1).append("\"\"");
        return out;
    }
    std::string out = "\"\"";
    out.append(escaped).append("\"\"");
    return out;
}

std::vector<std::string> split_windows_arguments(std::string_view command_line) {
    return os::split_windows_arguments(command_line);
}

std::vector<std::string> nsis_arguments(InstallMode mode,
                                        const std::vector<std::string>& process_args,
                                        const std::vector<std::string>& installer_args,
                                        AfterInstall after) {
    std::vector<std::string> out;
    if (mode == InstallMode::quiet)
        out = {"/S", "/R"};
    if (mode == InstallMode::passive)
        out = {"/P", "/R"};
    if (after == AfterInstall::stay_closed)
        std::erase(out, "/R");
    out.push_back("/UPDATE");
    out.push_back("/ARGS");
    for (const auto& arg : process_args)
        out.push_back(quote_nsis_argument(arg));
    // Installer arguments go in as given, so the caller must already have quoted them; only the
    // program's own are quoted above.
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    return out;
}

std::vector<std::string> msi_arguments(InstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& process_args,
                                       const std::vector<std::string>& installer_args,
                                       AfterInstall after) {
    // The path is quoted here because join_arguments would leave a space in it bare.
    std::string quoted_path = "\"";
    quoted_path.append(package_path).append("\"");
    std::vector<std::string> out = {"/i", std::move(quoted_path)};
    out.push_back(mode == InstallMode::basic_ui ? "/qb+"
                  : mode == InstallMode::quiet  ? "/quiet"
                                                : "/passive");
    out.push_back("/promptrestart");
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    // Leaving here omits both launch properties, so the program's arguments are not passed on
    // either.
    if (after == AfterInstall::stay_closed)
        return out;
    out.push_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> quoted;
    for (const auto& arg : process_args)
        quoted.push_back(quote_msi_property(arg));
    // The arguments "a b" and "c" give LAUNCHAPPARGS="""a b"" c", with the outer quotes enclosing
    // the whole value.
    std::string property = "LAUNCHAPPARGS=\"";
    property.append(join_arguments(quoted)).append("\"");
    out.push_back(std::move(property));
    return out;
}

std::string msiexec_program(const std::optional<std::string>& systemroot) {
    if (!systemroot)
        return "msiexec.exe";
    // The separator is added here, so C:\Windows gives C:\Windows\System32\msiexec.exe.
    return *systemroot + "\\System32\\msiexec.exe";
}

std::string join_arguments(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += ' ';
        out += parts[i];
    }
    return out;
}

}  // namespace qm::updater
