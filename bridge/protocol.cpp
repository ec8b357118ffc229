#include "bridge/protocol.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

namespace qm::bridge {
namespace {

// Header values the page can read as text: visible ASCII, space and tab.
bool is_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

// What a missing header and one that is not text are called. The texts are literals, turned
// into an error only when there is one: every call passes through here.
struct HeaderTexts {
    std::string_view missing, not_text;
};

Result<std::string_view> text_header(const shell::Headers& headers, std::string_view name,
                                     HeaderTexts texts) {
    auto it = headers.find(name);
    if (it == headers.end())
        return fail(std::string(texts.missing));
    if (!is_text(it->second))
        return fail(std::string(texts.not_text));
    return it->second;
}

Result<uint32_t> id_header(const shell::Headers& headers, std::string_view name, HeaderTexts texts,
                           std::string_view not_numeric) {
    auto text = text_header(headers, name, texts);
    if (!text)
        return std::unexpected(text.error());
    auto id = parse_u32(*text);
    if (!id)
        return fail(std::string(not_numeric));
    return *id;
}

}  // namespace

// Taken by value: its body and headers move on to the command rather than being copied, which
// for a large binary body would double the memory of the call.
Result<BridgeRequest> parse_scheme_request(shell::SchemeRequest request) {
    BridgeRequest out;
    std::string_view path = raw_path(request.url);
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    out.command = percent_decode(path);

    auto key = text_header(
        request.headers, "Shell-Invoke-Key",
        {"missing Shell-Invoke-Key header", "Shell invoke key header value must be a string"});
    if (!key)
        return std::unexpected(key.error());
    out.invoke_key = *key;

    auto origin = text_header(request.headers, "Origin",
                              {"missing Origin header", "Origin header value must be a string"});
    if (!origin)
        return std::unexpected(origin.error());
    if (!Url::parse(*origin))
        return fail("Origin header is not a valid URL");
    out.origin_url = *origin;

    auto callback =
        id_header(request.headers, "Shell-Callback",
                  {"missing Shell-Callback header", "Shell callback header value must be a string"},
                  "Shell callback header value must be a numeric string");
    if (!callback)
        return std::unexpected(callback.error());
    out.callback = *callback;
    auto error =
        id_header(request.headers, "Shell-Error",
                  {"missing Shell-Error header", "Shell error header value must be a string"},
                  "Shell error header value must be a numeric string");
    if (!error)
        return std::unexpected(error.error());
    out.error = *error;

    std::string essence = "application/octet-stream";
    if (auto it = request.headers.find("Content-Type"); it != request.headers.end()) {
        if (!is_text(it->second))
            return fail("unknown content type");
        std::string_view value = it->second;
        essence = ascii_lower(header_value_token(value));
        auto slash = essence.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size() ||
            essence.find_first_of(" \t/", slash + 1) != std::string::npos) {
            return fail("unknown content type");
        }
    }
    if (essence == "application/octet-stream") {
        out.body = std::move(request.body);
    } else if (essence == "application/json") {
        if (request.body.empty()) {
            out.body = Json::object();
        } else {
            auto body = parse_json(request.body);
            if (!body)
                return std::unexpected(body.error());
            out.body = std::move(*body);
        }
    } else {
        return fail("content type " + essence + " is not implemented");
    }
    out.headers = std::move(request.headers);
    return out;
}

Result<BridgeRequest> parse_message(std::string_view text, std::string page_url) {
    BridgeRequest out;
    out.origin_url = std::move(page_url);
    // The envelope is one level of its own, so a payload may nest as deep as a scheme body.
    std::optional<std::string> too_deep;
    auto parsed = parse_json_shallow(text, kMaxJsonDepth + 1, too_deep);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (too_deep)
        out.body_error = json_depth_error(kMaxJsonDepth);
    try {
        Json& j = *parsed;
        if (!j.is_object())
            return fail("invalid type: expected an object");
        auto field = [&j](const char* name) -> const Json& {
            if (!j.contains(name))
                throw std::runtime_error(std::string("missing field `") + name + "`");
            return j.at(name);
        };
        out.command = field("cmd").get<std::string>();
        for (auto [name, target] :
             {std::pair{"callback", &out.callback}, std::pair{"error", &out.error}}) {
            const Json& id = field(name);
            if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX) {
                return fail(std::string("invalid value for `") + name + "`: expected a u32");
            }
            *target = id.get<uint32_t>();
        }
        out.invoke_key = field("__SHELL_INVOKE_KEY__").get<std::string>();
        out.body = j.contains("payload") ? std::move(j.at("payload")) : Json(nullptr);
        if (j.contains("options") && !j.at("options").is_null()) {
            const Json& options = j.at("options");
            if (options.contains("headers")) {
                for (const auto& [name, value] : options.at("headers").items()) {
                    out.headers[name] = value.get<std::string>();
                }
            }
            if (options.contains("customProtocolIpcBlocked")) {
                out.custom_protocol_blocked = options.at("customProtocolIpcBlocked").get<bool>();
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return out;
}

bool keys_equal(std::string_view given, std::string_view expected) {
    // Every byte of the expected key is visited whatever the input, so timing tells nothing
    // about how much of a guess was right.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

}  // namespace qm::bridge
