#include <windows.h>
// CommandLineToArgvW lives in shellapi.h, the process's taskbar identity in shobjidl.h.
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "build_version.hpp"
#include "config/config.hpp"
#include "shell/backend.hpp"
#include "src/program.hpp"
#include "src/start_guard.hpp"

// A GUI program: the arguments come from the UTF-16 command line.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The taskbar groups windows by this identity. Set before any window exists, and the same
    // as the installers' Start-menu shortcut carries, so that the pinned shortcut and the
    // running window are one button.
    if (auto id = qm::utf8_to_utf16(qm::config::kIdentifier))
        SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<const wchar_t*>(id->c_str()));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    }
    LocalFree(argv);
    // Before anything else: an update left half done is settled, and a version that keeps
    // ending before its first page hands over to the kept one.
    if (qm::app::guard_start(args, qm::build::version))
        return 0;
    return qm::app::run(std::move(args), qm::shell::make_platform_backend);
}
