// A release that cannot start, as a bad build or a machine without a library it needs would
// make it: the program's own start guard runs first, as in the real program, then the process
// ends with status 1 before any window. Its version is QM_FAILING_VERSION (default 2.4.0), so
// that one build can stand for several releases.
#include <windows.h>
// CommandLineToArgvW lives in shellapi.h.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "src/start_guard.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    LocalFree(argv);
    const char* version = std::getenv("QM_FAILING_VERSION");
    if (qm::app::guard_start(args, version && *version ? version : "2.4.0"))
        return 0;
    return 1;
}
