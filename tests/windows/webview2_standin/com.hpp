#pragma once
// The COM plumbing of the stand-in's objects: reference counting and interfaces, owned
// references, the handlers of one event, and a deferral.
#include <windows.h>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "webview2_stubs.hpp"

namespace standin {

template <class Base>
class Object : public Base {
public:
    explicit Object(std::initializer_list<const IID*> iids) : m_iids(iids) {}
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<Base*>(this);
        } else {
            for (const IID* iid : m_iids) {
                if (IsEqualIID(riid, *iid) && accepts(riid)) {
                    *out = static_cast<Base*>(this);
                    break;
                }
            }
        }
        if (!*out)
            return E_NOINTERFACE;
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual bool accepts(REFIID) const { return true; }

private:
    ULONG m_references = 1;
    std::vector<const IID*> m_iids;
};

// A reference owned by the holder, released when it goes.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* raw, bool add = true) : m_raw(raw) {
        if (m_raw && add)
            m_raw->AddRef();
    }
    Ref(const Ref& other) : Ref(other.m_raw) {}
    Ref& operator=(const Ref& other) {
        Ref copy(other);
        std::swap(m_raw, copy.m_raw);
        return *this;
    }
    ~Ref() {
        if (m_raw)
            m_raw->Release();
    }
    T* get() const { return m_raw; }
    T* operator->() const { return m_raw; }
    explicit operator bool() const { return m_raw != nullptr; }

private:
    T* m_raw = nullptr;
};

template <class T>
HRESULT hand_out(T* object, T** out) {
    if (!out)
        return E_POINTER;
    *out = object;
    if (object)
        object->AddRef();
    return S_OK;
}

// Handlers registered with add_<Event>, by token.
template <class Handler>
class Event {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token)
            return E_POINTER;
        token->value = ++m_next;
        m_handlers.emplace_back(token->value, Ref<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        std::erase_if(m_handlers, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <class... Args>
    void raise(Args... args) {
        auto handlers = m_handlers;  // a handler may remove itself
        ++Runtime::get().raising;
        for (auto& [token, handler] : handlers)
            handler->Invoke(args...);
        --Runtime::get().raising;
    }
    bool empty() const { return m_handlers.empty(); }

private:
    INT64 m_next = 0;
    std::vector<std::pair<INT64, Ref<Handler>>> m_handlers;
};

class Deferral : public Object<Stub_ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> on_complete)
        : Object({&IID_ICoreWebView2Deferral}), m_on_complete(std::move(on_complete)) {}
    // The engine runs in other processes: Complete() sends the answer there and returns, and the
    // page sees it later, never within the call (learn.microsoft.com, Process model for WebView2
    // apps). Like every other request into the web view, it is refused off its thread
    // (Threading model for WebView2 apps); COM's answer for that is RPC_E_WRONG_THREAD.
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (Runtime::get().off_thread()) {
            log("\"call\":\"Deferral.Complete\"");
            return RPC_E_WRONG_THREAD;
        }
        // A second Complete(): the reference does not say; E_FAIL is a guess, and the tests
        // find the program never makes one.
        if (m_completed) {
            log("\"event\":\"deferral-completed-again\"");
            return E_FAIL;
        }
        m_completed = true;
        if (m_on_complete)
            m_on_complete();
        return S_OK;
    }

private:
    std::function<void()> m_on_complete;
    bool m_completed = false;
};

}  // namespace standin
