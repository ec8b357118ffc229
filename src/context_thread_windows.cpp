#include <windows.h>

#include "base/text.hpp"
#include "src/context_thread.hpp"

namespace qm::app {
namespace {

DWORD WINAPI trampoline(LPVOID arg) {
    if (auto name = utf8_to_utf16(kContextThreadName)) {
        SetThreadDescription(GetCurrentThread(), reinterpret_cast<const wchar_t*>(name->c_str()));
    }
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
