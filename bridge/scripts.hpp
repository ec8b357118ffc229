#pragma once
// The page scripts of the bridge, embedded from bridge/js/ at build time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/scheme_request.hpp"
#include "shell/window_values.hpp"

namespace qm::bridge {

namespace js {
extern const std::string_view kInit;
extern const std::string_view kTransport;
extern const std::string_view kMetadata;
extern const std::string_view kCore;
extern const std::string_view kInvoke;
extern const std::string_view kPath;
extern const std::string_view kEvent;
extern const std::string_view kDrag;
extern const std::string_view kLinks;
extern const std::string_view kFirstInput;
// The global API: bridge/js/api_*.js joined (bridge/CMakeLists.txt names them).
extern const std::string_view kGlobalApi;
}  // namespace js

struct PageScriptSettings {
    std::string invoke_key;
    shell::SchemeUrlForm scheme_url_form = shell::SchemeUrlForm::own_scheme;
    std::string window_label;
    std::string webview_label;
    bool freeze_prototype = false;
    bool global_api = true;
    // Origins as pages write them ("shell://localhost", "https://www.quillmate.app") whose pages
    // may call the command in this web view's window, from the permission table; each plugin
    // fills its own (CommandTable::Registrar::page_settings).
    std::vector<std::string> internal_toggle_origins;  // "plugin:window|internal_toggle_maximize"
    std::vector<std::string> toggle_origins;           // "plugin:window|toggle_maximize"
    // "plugin:opener|open_url"; the link interception script comes only when this is set.
    std::optional<std::vector<std::string>> open_url_origins;
    // The origins whose documents the scripts run in (shell::WindowConfig::document_origins);
    // empty: every document.
    std::vector<std::string> document_origins;
};

struct PageScripts {
    // Flag and internals, transport, metadata, core, then the scripts of the shell's own
    // plugins (path, event, window) and of the opener: all before any other plugin's.
    std::vector<std::string> leading;
    // Last of all, when the configuration asks for it.
    std::optional<std::string> global_api;
};

[[nodiscard]] PageScripts page_scripts(const PageScriptSettings& settings);

}  // namespace qm::bridge
