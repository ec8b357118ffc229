// A release that cannot start, as a bad build or a machine without a library it needs would
// make it: the program's own start guard runs first, as in the real program, then the process
// ends before any window, with status 1 or, when QM_FAILING_CRASH is set, by an access
// violation. Its version is QM_FAILING_VERSION (default 2.4.0), so that one build can stand for
// several releases. QM_ROLLBACK_STOP names a step of going back to the kept version at which the
// process ends at once, as a power cut would end it there.
#include <windows.h>
// CommandLineToArgvW lives in shellapi.h.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "src/start_guard.hpp"

namespace {

// The test waits for QM_ROLLBACK_STOPPED, written just before the end, to know the process that
// stopped (perhaps one started after the test's own) is gone.
void stop_here(std::string_view step) {
    const char* stop = std::getenv("QM_ROLLBACK_STOP");
    if (!stop || step != stop)
        return;
    if (const char* stopped = std::getenv("QM_ROLLBACK_STOPPED"))
        if (FILE* f = std::fopen(stopped, "w"))
            std::fclose(f);
    TerminateProcess(GetCurrentProcess(), 9);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(qm::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    LocalFree(argv);
    const char* version = std::getenv("QM_FAILING_VERSION");
    if (qm::app::guard_start(args, version && *version ? version : "2.4.0", stop_here))
        return 0;
    if (const char* crash = std::getenv("QM_FAILING_CRASH"); crash && *crash) {
        // An access violation that nothing handles, as a bad build's start would raise it,
        // raised outright: a write through a null pointer is one the compiler may drop.
        RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    }
    return 1;
}
