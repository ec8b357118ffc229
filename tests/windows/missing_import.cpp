// A release whose program imports a library that is not there, as a build that forgot to ship
// one: the system's loader refuses the process before any of its code runs. Built against
// tests/windows/absent_library.cpp, whose DLL the test never copies.
#include <windows.h>

__declspec(dllimport) int qm_absent_library_call();

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return qm_absent_library_call();
}
