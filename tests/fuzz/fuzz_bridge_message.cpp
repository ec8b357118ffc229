// Page calls over the message channel, read and checked up to the permission check. The input
// is the page's URL, a newline, then the message text the page posted.
#include "tests/fuzz/bridge_admission.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fields = qm::fuzz::split(qm::fuzz::as_text(data, size), '\n', 2);
    std::string page_url(fields.size() == 2 ? fields[0] : std::string_view{});
    std::string_view message = fields.back();

    auto parsed = qm::bridge::parse_message(message, page_url, qm::fuzz::kInvokeKey);
    if (!parsed) {
        qm::fuzz::require(!parsed.error().wrong_key || parsed.error().text.empty(),
                          "a call with a wrong key is told nothing");
        return 0;
    }
    qm::fuzz::require(qm::bridge::keys_equal(parsed->invoke_key, qm::fuzz::kInvokeKey),
                      "only a call with this run's key is taken");
    qm::fuzz::require(parsed->origin_url == page_url,
                      "a message's origin is the page's URL, never what the page wrote");
    qm::fuzz::admit(*parsed);
    return 0;
}
