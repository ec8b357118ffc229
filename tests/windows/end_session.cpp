// Ends the user's session under the program, as Windows does at log-off: the program's window
// (titled Quillmate) is asked WM_QUERYENDSESSION and told WM_ENDSESSION, then its process is
// ended from outside with the status Windows gives a process it ends at log-off. Waits up to
// 30 s for the window; ends with 0 once done, 1 when no window came.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    HWND window = nullptr;
    for (int waited = 0; !window && waited < 300; ++waited) {
        window = FindWindowW(nullptr, L"Quillmate");
        if (!window)
            Sleep(100);
    }
    if (!window)
        return 1;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                        &answer);
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                        &answer);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process) {
        // DBG_TERMINATE_PROCESS: what a process ended at log-off reports.
        TerminateProcess(process, 0x40010004);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
    return 0;
}
