#include <windows.h>
// CommandLineToArgvW lives in shellapi.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "shell/backend.hpp"
#include "src/program.hpp"

// A GUI program: the arguments come from the UTF-16 command line.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    }
    LocalFree(argv);
    return qm::app::run(std::move(args), qm::shell::make_platform_backend);
}
