// Stands in for the programs the system opens links and files with: appends its command line,
// one line per call, to the file named by QM_OPENED_LOG, and ends.
#include <windows.h>

#include <cstdio>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
    wchar_t path[MAX_PATH * 4];
    if (!GetEnvironmentVariableW(L"QM_OPENED_LOG", path, MAX_PATH * 4))
        return 2;
    FILE* log = _wfopen(path, L"ab");
    if (!log)
        return 3;
    int n = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
    char* text = new char[n > 0 ? n : 1]();
    WideCharToMultiByte(CP_UTF8, 0, command_line, -1, text, n, nullptr, nullptr);
    std::fprintf(log, "%s\n", text);
    std::fclose(log);
    delete[] text;
    return 0;
}
