// Requests of the local asset origin: any page of the web view can ask for any URL there. The
// answer is one of the embedded files or the not-found text, never anything else, and always
// carries the web view's origin.
#include "config/assets.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const qm::config::EmbeddedAssets& assets() {
    static const qm::config::EmbeddedAssets table = qm::config::make_embedded_assets();
    return table;
}

// Decompressed once: a run makes millions of requests.
const std::vector<std::string>& contents() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (auto key : assets().keys()) {
            if (auto content = assets().get(key))
                out.push_back(std::move(*content));
        }
        return out;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view text = qm::fuzz::as_text(data, size);

    std::string key = qm::config::asset_key(text);
    require(key.front() == '/' && key.find("//") == std::string::npos &&
                key.find('\\') == std::string::npos && key.find("/./") == std::string::npos &&
                !key.ends_with("/.") && (key == "/" || !key.ends_with('/')),
            "an asset key is a clean absolute path", key);
    require(qm::config::asset_key(key) == key, "an asset key is its own key", key);
    (void)qm::config::content_type(text, text);

    const std::string origin = "https://www.quillmate.app";
    auto answer = qm::config::serve_asset(assets(), text, origin);
    bool has_origin = false;
    for (const auto& [name, value] : answer.headers) {
        if (name == "Access-Control-Allow-Origin")
            has_origin = value == origin;
    }
    require(has_origin, "every asset answer names the web view's origin", text);
    if (answer.status == 500) {
        require(answer.body.starts_with("asset not found: "), "a failure says what was missing",
                answer.body);
        return 0;
    }
    require(answer.status == 200, "an asset answer is 200 or 500", text);
    bool embedded = false;
    for (const auto& content : contents())
        embedded = embedded || content == answer.body;
    require(embedded, "a 200 answer carries one of the embedded files", text);
    return 0;
}
