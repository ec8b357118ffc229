#include "filter/navigation.hpp"

#include "base/json.hpp"
#include "base/url.hpp"

namespace qm::filter {

namespace {

// The origin a document at `url` belongs to: a blob: address names the origin that made it after
// its scheme ("blob:https://host/uuid"); other addresses without a host have none ("null").
std::string document_origin(const Url& url, std::string_view text) {
    if (url.scheme == "blob") {
        auto inner = Url::parse(text.substr(text.find(':') + 1));
        return inner && inner->scheme != "blob" ? inner->origin() : "null";
    }
    return url.origin();
}

// Addresses without a host that the engine makes a document of in the window itself.
bool is_hostless_document(const Url& url) {
    return url.scheme == "about" || url.scheme == "data" || url.scheme == "blob";
}

}  // namespace

std::string document_origin(const std::string& url) {
    auto parsed = Url::parse(url);
    return parsed ? document_origin(*parsed, url) : "null";
}

NavigationVerdict judge_navigation(const std::string& url, const std::string& hosted_origin) {
    if (url.size() > kLongestAddress)
        return {shell::NavigationDecision::cancel, false};
    auto parsed = Url::parse(url);
    if (!parsed) {
        // A host outside ASCII is never the hosted host as written; it is a foreign web page
        // for the browser, which knows how to map it.
        auto scheme = international_host_scheme(url);
        bool web = scheme == "http" || scheme == "https";
        // Any other address this parser cannot read is one whose host we cannot know: the
        // engine may well connect somewhere, so it is neither followed nor handed on.
        return {shell::NavigationDecision::cancel, web};
    }
    // A document without a host belongs to whoever sent the window there, often a frame of
    // another host: about:blank takes that page's origin, a data: document has none, and a blob:
    // document carries the origin that made it. Only the hosted application's own blob stays;
    // the rest is nothing a browser could open either, so it is not handed on.
    if (is_hostless_document(*parsed)) {
        bool own = document_origin(*parsed, url) == hosted_origin;
        return {own ? shell::NavigationDecision::allow : shell::NavigationDecision::cancel, false};
    }
    // Other addresses without a host (mailto:, tel:) are the engine's to hand to the system.
    if (parsed->host.empty())
        return {shell::NavigationDecision::allow, false};
    // Scheme, host and port together: the hosted host over plain http (where the application
    // is served over https) is a page anyone on the clinic's network can replace, and over
    // file:, ws: or ftp: it is no page of the application at all. The origin carries the port
    // only when the URL names a non-default one, so a hosted host given with a port matches
    // that port alone.
    if (parsed->origin() == hosted_origin)
        return {shell::NavigationDecision::allow, false};
    bool web = parsed->scheme == "http" || parsed->scheme == "https";
    return {shell::NavigationDecision::cancel, web};
}

NavigationVerdict judge_main_frame(const std::string& url, const MainFrameOrigins& origins) {
    if (origins.admitted_local) {
        auto parsed = Url::parse(url);
        if (parsed && document_origin(*parsed, url) == *origins.admitted_local)
            return {shell::NavigationDecision::allow, false};
    }
    return judge_navigation(url, origins.hosted);
}

std::string write_main_frame_origins(const MainFrameOrigins& origins) {
    Json out = {{"hosted", origins.hosted}, {"admitted_local", nullptr}};
    if (origins.admitted_local)
        out["admitted_local"] = *origins.admitted_local;
    return out.dump();
}

std::optional<MainFrameOrigins> read_main_frame_origins(const std::string& text) {
    auto json = parse_json(text);
    if (!json || !json->is_object())
        return std::nullopt;
    auto hosted = json->find("hosted");
    auto admitted = json->find("admitted_local");
    if (hosted == json->end() || !hosted->is_string() ||
        hosted->get_ref<const std::string&>().empty() || admitted == json->end() ||
        !(admitted->is_null() || admitted->is_string()))
        return std::nullopt;
    MainFrameOrigins origins{hosted->get<std::string>(), std::nullopt};
    if (admitted->is_string())
        origins.admitted_local = admitted->get<std::string>();
    return origins;
}

}  // namespace qm::filter
