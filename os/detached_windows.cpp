#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "base/text.hpp"
#include "os/detached.hpp"

namespace qm::os {
namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::u16string quote_argument(const std::u16string& arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos)
        return arg;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

}  // namespace

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    std::wstring wide_program = program.wstring();
    std::u16string program16(wide_program.begin(), wide_program.end());
    std::u16string command_line = quote_argument(program16);
    for (const auto& arg : args) {
        auto wide = QM_TRY(utf8_to_utf16(arg));
        command_line += u' ';
        command_line += quote_argument(wide);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(wide_program.c_str(), reinterpret_cast<wchar_t*>(command_line.data()),
                        nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return fail("could not start the program: error " + std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
}

Result<void> shell_start(const std::filesystem::path& program, const std::string& command_line) {
    auto parameters = QM_TRY(utf8_to_utf16(command_line));
    std::wstring file = program.wstring();
    std::wstring params(parameters.begin(), parameters.end());
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), params.c_str(), nullptr, SW_SHOW));
    // Values up to 32 are the shell's error codes.
    if (rc <= 32)
        return fail("could not start the program: error " + std::to_string(rc));
    return {};
}

}  // namespace qm::os
