#pragma once
// The controller: the web view's place in the program's window (bounds, visibility, focus,
// scale), with the engine's own child window; and the web views the run has made.
#include <windows.h>

#include <string>
#include <vector>

#include "com.hpp"
#include "web_view.hpp"

namespace standin {

class Controller : public Object<Stub_ICoreWebView2Controller4> {
public:
    Controller(HWND parent, WebView* webview)
        : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                  &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4}),
          parent(parent),
          webview(webview, false) {
        make_child_window();
    }
    ~Controller() override {
        if (child && IsWindow(child))
            DestroyWindow(child);
    }
    HWND parent;
    Ref<WebView> webview;
    RECT bounds{};
    BOOL visible = FALSE;
    // The engine's own window: a child of the parent window given to
    // CreateCoreWebView2Controller (ICoreWebView2Controller::put_IsVisible: "WebView2 as a child
    // window"), placed at Bounds, shown with IsVisible, and the window that gets the keyboard
    // focus (ICoreWebView2Controller::MoveFocus: "WebView gets focus"). As a child window it has
    // no taskbar button of its own.
    HWND child = nullptr;
    double scale = 1.0;

    void make_child_window();
    HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* out) override {
        *out = scale;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RasterizationScale(double value) override {
        scale = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (webview->closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        return hand_out<ICoreWebView2>(webview.get(), out);
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override;
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
        *out = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
        *out = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
        *out = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        if (webview->closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (child)
            SetFocus(child);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override;
};

// The one web view of the run, for the scenario's steps: the last one made.
extern Controller* g_controller;
// Every web view made, in order: workers' requests go to all of them.
extern std::vector<Ref<Controller>> g_controllers;
// The controllers made for new windows (NewWindowRequested), the newest last.
extern std::vector<Ref<Controller>> g_popups;

// The text of a window: its title, or a control's label.
std::string window_text(HWND window);
// The process's Application User Model ID as the window's taskbar button would have it.
std::string process_app_id();
// A message box of the program: logged with its text, then answered as if by Enter.
LRESULT CALLBACK watch_dialogs(int code, WPARAM wparam, LPARAM lparam);
// A window move begun by a program: logged, and not carried out.
LRESULT CALLBACK watch_moves(int code, WPARAM wparam, LPARAM lparam);

}  // namespace standin
