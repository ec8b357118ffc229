#pragma once
// What a native window is made from and reports: its configuration, events, monitors and the
// getters' values; who an event is for; and the debug counts of the records the shell keeps.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/navigation_hooks.hpp"

namespace qm::shell {

// The number of records in each table the shell, its backend and its extensions keep for the
// application, a window or a page, by the table's name ("main: parked payloads"). A debug
// counter for the soak benchmark and for tests that look for records outliving their page.
using TableSizes = std::map<std::string, size_t>;

// A window icon: straight RGBA rows, top row first.
struct WindowIcon {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

enum class Resizable { no, yes };
enum class Centered { no, yes };
enum class FileDrop { disabled, enabled };

struct WindowConfig {
    std::string label;
    std::string url;  // external URL the web view starts on
    std::string title;
    int width = 800, height = 600;      // inner size, logical pixels
    int min_width = 0, min_height = 0;  // 0: no minimum
    Resizable resizable = Resizable::yes;
    Centered centered = Centered::no;
    FileDrop file_drop = FileDrop::enabled;
    NavigationHandler on_navigation;
    DownloadHandler on_download;
    LoadFailureHandler on_load_failed;
    std::optional<WebProcessExtensions> web_process_extensions;
    // The origins ("https://www.quillmate.app", "shell://localhost") whose top-level documents
    // get the web view's scripts and message channel; a document of any other origin gets
    // neither. Empty: every document.
    std::vector<std::string> document_origins;
};

// Who an event is for. Page listeners and the program's own listeners share one event system:
// `any` reaches every listener, `app` the listeners of the application itself, the labelled
// kinds the listeners that live in (or listen on) that window or web view.
struct EventTarget {
    enum class Kind { any, any_label, app, window, webview, webview_window };
    Kind kind = Kind::any;
    std::string label;  // for the labelled kinds

    static EventTarget any() { return {Kind::any, {}}; }
    static EventTarget app() { return {Kind::app, {}}; }
    static EventTarget any_label(std::string l) { return {Kind::any_label, std::move(l)}; }
    static EventTarget window(std::string l) { return {Kind::window, std::move(l)}; }
    static EventTarget webview(std::string l) { return {Kind::webview, std::move(l)}; }
    static EventTarget webview_window(std::string l) {
        return {Kind::webview_window, std::move(l)};
    }
    [[nodiscard]] bool labelled() const { return kind != Kind::any && kind != Kind::app; }
    bool operator==(const EventTarget&) const = default;
};

enum class Theme { light, dark };

// What a native window reports about itself. The shell turns each into a page event named
// "shell://" and the kind's name (see AppCore::window_event for the payloads).
struct WindowEvent {
    enum class Kind {
        resized,
        moved,
        focused,
        blurred,
        scale_changed,
        theme_changed,
        close_requested
    };
    Kind kind = Kind::resized;
    int width = 0, height = 0;   // resized, scale_changed: inner size in physical pixels
    int x = 0, y = 0;            // moved: outer position in physical pixels
    double scale_factor = 1.0;   // scale_changed
    Theme theme = Theme::light;  // theme_changed

    static WindowEvent resized(int w, int h) { return {Kind::resized, w, h, 0, 0, 1.0, {}}; }
    static WindowEvent moved(int px, int py) { return {Kind::moved, 0, 0, px, py, 1.0, {}}; }
    static WindowEvent focused() { return {Kind::focused, 0, 0, 0, 0, 1.0, {}}; }
    static WindowEvent blurred() { return {Kind::blurred, 0, 0, 0, 0, 1.0, {}}; }
    static WindowEvent scale_changed(double scale, int w, int h) {
        return {Kind::scale_changed, w, h, 0, 0, scale, {}};
    }
    static WindowEvent theme_changed(Theme t) { return {Kind::theme_changed, 0, 0, 0, 0, 1.0, t}; }
    static WindowEvent close_requested() { return {Kind::close_requested, 0, 0, 0, 0, 1.0, {}}; }
};

// A display, for the window getters. Physical pixels.
struct MonitorInfo {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    double scale_factor = 1.0;
    bool primary = false;
};

// What the window getters read, in one go. Positions and sizes in physical pixels.
struct WindowInfo {
    int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
    int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    bool focused = false, maximized = false, minimized = false, fullscreen = false;
    bool visible = true, decorated = true, resizable = true, always_on_top = false;
    bool enabled = true, maximizable = true, minimizable = true, closable = true;
    Theme theme = Theme::light;
    std::string title;
};

}  // namespace qm::shell
