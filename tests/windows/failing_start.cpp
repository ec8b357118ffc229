// A release that cannot start, as a bad build or a machine without something it needs would
// make it, installed as a version's program and started by the launcher. QM_FAILING_MODE says
// how it fails:
//   (unset)  it ends at once with status 1;
//   crash    an access violation before any window;
//   static   an access violation in a static initialiser, before its entry point;
//   hang     it shows a window, then hangs: the window never gets a page and answers nothing.
// It never tells the launcher of a first document or an orderly end, as such a release would not.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

bool mode_is(const char* mode) {
    const char* set = std::getenv("QM_FAILING_MODE");
    return set && std::strcmp(set, mode) == 0;
}

// An access violation that nothing handles, as a bad build raises it, raised outright: a write
// through a null pointer is one the compiler may drop. Wine's debugger is switched off for these
// rows, so that the process ends.
void crash() {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

struct CrashesWhenBuilt {
    CrashesWhenBuilt() {
        if (mode_is("static"))
            crash();
    }
} g_crashes_when_built;

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    if (mode_is("crash"))
        crash();
    if (mode_is("hang")) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = instance;
        window_class.lpszClassName = L"QuillmateHung";
        RegisterClassW(&window_class);
        CreateWindowW(L"QuillmateHung", L"Quillmate", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400,
                      300, nullptr, nullptr, instance, nullptr);
        // A deadlock before the first page, as a bad build's start would have it.
        Sleep(INFINITE);
    }
    return 1;
}
