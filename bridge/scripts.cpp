#include "bridge/scripts.hpp"

#include "base/json.hpp"
#include "bridge/page_client.hpp"

namespace qm::bridge {
namespace {

// Each script takes its settings as one object literal in place of the __QM_CONFIG__ token.
std::string with_config(std::string_view script, const Json& config) {
    static constexpr std::string_view kToken = "__QM_CONFIG__";
    std::string out(script);
    auto pos = out.rfind(kToken);
    if (pos != std::string::npos)
        out.replace(pos, kToken.size(), json_text(config));
    return out;
}

// The page names the URL form of custom schemes after the system that uses it.
const char* os_name(shell::SchemeUrlForm form) {
    return form == shell::SchemeUrlForm::http_localhost ? "windows" : "linux";
}

// Runs `script` only in a document of one of `origins`. The scripts hold the invoke key and
// build the bridge, and a document of another origin can come to be the window's top one (a
// frame of another host sends the top there, or an about:blank of its own). The origin is the
// document's own, read before any script of the page has run.
std::string only_in(const std::vector<std::string>& origins, std::string script) {
    if (origins.empty())
        return script;
    return "if (" + json_text(Json(origins)) + ".indexOf(self.origin) !== -1) {\n" + script + "\n}";
}

}  // namespace

PageScripts page_scripts(const PageScriptSettings& s) {
    const char* os = os_name(s.scheme_url_form);
    bool windows = s.scheme_url_form == shell::SchemeUrlForm::http_localhost;
    PageScripts scripts;
    scripts.leading = {
        std::string(js::kInit),
        with_config(js::kTransport, {{"invokeKey", s.invoke_key}, {"osName", os}}),
        with_config(js::kMetadata,
                    {{"windowLabel", s.window_label}, {"webviewLabel", s.webview_label}}),
        with_config(js::kCore, {{"freezePrototype", s.freeze_prototype}}) + "\n" +
            with_config(js::kInvoke, {{"osName", os}, {"httpScheme", "http"}}),
        with_config(js::kPath, {{"sep", windows ? "\\" : "/"}, {"delimiter", windows ? ";" : ":"}}),
        std::string(js::kEvent),
        with_config(js::kDrag, {{"internalOrigins", s.internal_toggle_origins},
                                {"toggleOrigins", s.toggle_origins}}),
        std::string(js::kFirstInput),
    };
    if (s.open_url_origins)
        scripts.leading.push_back(with_config(js::kLinks, {{"origins", *s.open_url_origins}}));
    if (s.global_api)
        // The updater namespace is built from the page client the loader page carries too.
        scripts.global_api = std::string(js::kGlobalApi) + "\n" + std::string(js::kApiUpdater);
    for (auto& script : scripts.leading)
        script = only_in(s.document_origins, std::move(script));
    if (scripts.global_api)
        scripts.global_api = only_in(s.document_origins, std::move(*scripts.global_api));
    return scripts;
}

}  // namespace qm::bridge
