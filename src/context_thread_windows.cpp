#include <windows.h>

#include "base/text.hpp"
#include "src/context_thread.hpp"

namespace qm::app {
namespace {

// mingw-w64's headers do not declare SetThreadDescription, and a naming aid must not keep the
// program from starting where kernel32 lacks it: it is looked up at run time.
void name_current_thread(const char* text) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC entry = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    auto name = utf8_to_utf16(text);
    if (entry && name) {
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(entry))(
            GetCurrentThread(), reinterpret_cast<const wchar_t*>(name->c_str()));
    }
}

DWORD WINAPI trampoline(LPVOID arg) {
    name_current_thread(kContextThreadName);
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& work, std::string& error) {
    HANDLE thread = CreateThread(nullptr, kContextThreadStack, trampoline,
                                 const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        error = "os error " + std::to_string(GetLastError());
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace qm::app
