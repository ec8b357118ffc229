#pragma once
// WebView2 reports results and events through small COM interfaces with one Invoke method.
// mingw-w64 has no WRL Callback<>, so this template implements any of them around a
// std::function.
#include <atomic>
#include <functional>
#include <utility>

#include "shell/webview2/sdk.hpp"

namespace qm::shell::wv2 {

template <class Interface, class Method = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    Handler(const IID& iid, Function function) : m_iid(iid), m_function(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    // The engine calls in through COM: nothing may be thrown back across it.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return m_function ? m_function(args...) : S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    std::atomic<ULONG> m_references{1};
    IID m_iid;
    Function m_function;
};

// The handler with one reference, owned by the returned pointer.
template <class Interface, class Function>
[[nodiscard]] ComPtr<Interface> make_handler(const IID& iid, Function&& function) {
    ComPtr<Interface> handler;
    handler.Attach(new Handler<Interface>(iid, std::forward<Function>(function)));
    return handler;
}

}  // namespace qm::shell::wv2
