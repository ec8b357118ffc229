// Page calls over the `ipc` scheme, read and checked up to the permission check. The input is
// the request as text: "<method> <url>", header lines "<name>: <value>", an empty line, the
// body.
#include "tests/fuzz/bridge_admission.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qm::fuzz::require;
    std::string_view text = qm::fuzz::as_text(data, size);
    qm::shell::SchemeRequest request;

    auto line_end = text.find('\n');
    std::string_view first = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
    auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    request.url =
        space == std::string_view::npos ? std::string() : std::string(first.substr(space + 1));
    while (!text.empty()) {
        line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
        if (line.empty())
            break;
        auto colon = line.find(':');
        std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        request.headers[std::string(line.substr(0, colon))] = std::string(value);
    }
    request.body = std::string(text);

    if (auto early = qm::bridge::scheme_preflight(request)) {
        require(request.method != "POST", "only POST reaches the bridge", request.method);
        return 0;
    }
    auto head = qm::bridge::parse_scheme_head(request, qm::fuzz::kInvokeKey);
    if (!head) {
        // The page reads this text from a 500 reply; a call with a wrong key is told nothing.
        require(head.error().wrong_key == head.error().text.empty(), "a refused request says why",
                head.error().text);
        return 0;
    }
    require(qm::bridge::keys_equal(head->request.invoke_key, qm::fuzz::kInvokeKey),
            "only a call with this run's key is read past its head");
    request.body.read(qm::bridge::kMaxRequestBytes, [&](qm::Result<std::string> body) {
        if (!body)
            return;
        auto parsed = qm::bridge::take_scheme_body(std::move(*head), std::move(*body));
        if (!parsed) {
            require(!parsed.error().message.empty(), "a refused body says why");
            return;
        }
        qm::fuzz::admit(*parsed);
    });
    return 0;
}
