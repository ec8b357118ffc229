/*
 * Finds the running executable, starts another copy of it, and ends the process. Text is UTF-8
 * towards callers and UTF-16 towards Windows. relaunch joins the path and arguments into the one
 * command line CreateProcessW takes, quoting each so that the new process can split them apart
 * again.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "shell/process.hpp"

namespace qm::shell {
namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::u16string quote_argument(const std::u16string& arg) {
    // An empty argument is quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos)
        return arg;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        // Backslashes are held back until the next character shows whether they precede a quote;
        // only then do they need escaping.
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // One backslash before a quote becomes three: two stand for the backslash, the third
            // escapes the quote.
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote comes next, so a trailing run is doubled: one final backslash becomes two
    // and the quote still closes.
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

}  // namespace

Result<std::string> current_executable() {
    std::u16string buffer(512, u'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                     static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return fail("could not read the executable path");
        // A truncated path returns the full buffer size, so only a smaller count is complete;
        // otherwise 512 units grow to 1024 and so on.
        if (n < buffer.size()) {
            buffer.resize(n);
            return utf16_to_utf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<void> relaunch(const std::vector<std::string>& args) {
    auto exe = current_executable();
    if (!exe)
        return std::unexpected(exe.error());
    auto wide_exe = utf8_to_utf16(*exe);
    if (!wide_exe)
        return std::unexpected(wide_exe.error());
    std::u16string command_line = quote_argument(*wide_exe);
    for (const auto& arg : args) {
        auto wide = utf8_to_utf16(arg);
        if (!wide)
            return std::unexpected(wide.error());
        // Appended piecewise: g++ 12 reports a false -Wrestrict on u" " + std::u16string.
        command_line += u' ';
        command_line += quote_argument(*wide);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable string.
    if (!CreateProcessW(reinterpret_cast<const wchar_t*>(wide_exe->c_str()),
                        reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
        return fail("could not relaunch: error " + std::to_string(GetLastError()));
    }
    // Closing these handles does not end the new process.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
}

void terminate_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qm::shell
