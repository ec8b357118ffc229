#pragma once
// The environment: the browser process the program's web views share, which makes their
// controllers and the responses the program gives to web resource requests.
#include <windows.h>

#include <string>
#include <vector>

#include "com.hpp"

namespace standin {

class Environment;
// Every environment the program holds: a browser process exit is told to each.
extern std::vector<Environment*> g_environments;

// The installed runtime's version, as GetAvailableCoreWebView2BrowserVersionString and
// ICoreWebView2Environment::get_BrowserVersionString report it.
std::string runtime_version();

class Environment : public Object<Stub_ICoreWebView2Environment5> {
public:
    Environment()
        : Object({&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                  &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                  &IID_ICoreWebView2Environment5}) {
        g_environments.push_back(this);
    }
    ~Environment() override { std::erase(g_environments, this); }
    Event<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited;

    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        *out = co_string(runtime_version());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
        ICoreWebView2BrowserProcessExitedEventHandler* h, EventRegistrationToken* t) override {
        log("\"call\":\"add_BrowserProcessExited\"");
        return browser_exited.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
        return browser_exited.remove(t);
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;

    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override;
};

}  // namespace standin
