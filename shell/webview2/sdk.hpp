#pragma once
// The WebView2 SDK header as Microsoft ships it, plus what mingw-w64 needs around it. The SDK
// folder is a system include directory, so its MSVC pragmas do not trip -Werror.
#include <windows.h>
// The COM and shell headers need the types of windows.h first.
#include <objbase.h>
#include <wrl/client.h>

#include "WebView2.h"

namespace qm::shell::wv2 {

using Microsoft::WRL::ComPtr;

// mingw-w64 has no __uuidof for the SDK's interfaces, so ComPtr::As cannot be used; the SDK
// defines every IID_* constant itself.
template <class To, class From>
[[nodiscard]] ComPtr<To> query(const ComPtr<From>& from, REFIID iid) {
    ComPtr<To> to;
    if (from)
        from->QueryInterface(iid, reinterpret_cast<void**>(to.GetAddressOf()));
    return to;
}

}  // namespace qm::shell::wv2
