// The URL reader meets page URLs, Origin headers, navigation targets and the manifest's package
// addresses. A URL it accepts must serialise to a text that reads back to the same parts:
// origins are compared on the serialised form, so a drift there is a permission fault.
#include "base/url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

bool same_parts(const qm::Url& a, const qm::Url& b) {
    return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host &&
           a.port == b.port && a.has_authority == b.has_authority && a.path == b.path &&
           a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view text = qm::fuzz::as_text(data, size);

    (void)qm::raw_path(text);
    (void)qm::parse_u32(text);
    require(qm::percent_decode(qm::percent_encode_component(text)) == text,
            "percent-decoding undoes percent-encoding", text);

    auto url = qm::Url::parse(text);
    if (!url)
        return 0;
    (void)url->origin();
    (void)url->effective_port();
    std::string serialised = url->str();
    auto again = qm::Url::parse(serialised);
    require(again.has_value(), "a serialised URL parses again", serialised);
    require(same_parts(*url, *again), "a serialised URL reads back to the same parts",
            text.substr(0, 200));
    require(again->origin() == url->origin(), "a serialised URL keeps its origin", serialised);
    return 0;
}
