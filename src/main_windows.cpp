#include <windows.h>
// CommandLineToArgvW lives in shellapi.h, the process's taskbar identity in shobjidl.h.
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "build_version.hpp"
#include "config/config.hpp"
#include "installation/installation.hpp"
#include "os/process_end.hpp"
#include "shell/backend.hpp"
#include "src/program.hpp"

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
    // Before any other thread: a launcher that judges this start hears of its first document
    // and of an end on purpose. A status of 101 is the program's own failure to start.
    qm::installation::take_launch_signals();
    qm::os::set_end_notice([](int status) {
        if (status != 101)
            qm::installation::signal_orderly_end();
    });
    return qm::app::run(std::move(args), qm::shell::make_platform_backend);
}
