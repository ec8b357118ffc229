#pragma once
// The page scripts of the bridge, embedded from bridge/js/ at build time.
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace qm::bridge {

namespace js {
extern const std::string_view kInit;
extern const std::string_view kTransport;
extern const std::string_view kMetadata;
extern const std::string_view kCore;
extern const std::string_view kInvoke;
extern const std::string_view kApiCore;
}  // namespace js

struct PageScriptSettings {
    std::string invoke_key;
    shell::SchemeUrlForm scheme_url_form = shell::SchemeUrlForm::own_scheme;
    std::string window_label;
    std::string webview_label;
    bool freeze_prototype = false;
    bool global_api = true;
};

// The bridge's scripts for one web view, in injection order.
[[nodiscard]] std::vector<std::string> page_scripts(const PageScriptSettings& settings);

}  // namespace qm::bridge
