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
    auto text = QM_TRY(text_header(headers, name, texts));
    auto id = parse_u32(text);
    if (!id)
        return fail(std::string(not_numeric));
    return *id;
}

}  // namespace

Admitted<SchemeHead> parse_scheme_head(shell::SchemeRequest& request, std::string_view invoke_key) {
    auto refuse = [](const Error& error) { return std::unexpected(Refusal{false, error.message}); };
    SchemeHead head;
    BridgeRequest& out = head.request;
    std::string_view path = raw_path(request.url);
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    out.command = percent_decode(path);

    // 1. The key before anything else of the request is looked at.
    auto key = text_header(
        request.headers, "Shell-Invoke-Key",
        {"missing Shell-Invoke-Key header", "Shell invoke key header value must be a string"});
    if (!key)
        return refuse(key.error());
    if (!keys_equal(*key, invoke_key))
        return std::unexpected(Refusal{true, {}});
    out.invoke_key = *key;

    auto origin = text_header(request.headers, "Origin",
                              {"missing Origin header", "Origin header value must be a string"});
    if (!origin)
        return refuse(origin.error());
    if (!Url::parse(*origin))
        return refuse(Error{"Origin header is not a valid URL"});
    out.origin_url = *origin;

    auto callback =
        id_header(request.headers, "Shell-Callback",
                  {"missing Shell-Callback header", "Shell callback header value must be a string"},
                  "Shell callback header value must be a numeric string");
    if (!callback)
        return refuse(callback.error());
    out.callback = *callback;
    auto error =
        id_header(request.headers, "Shell-Error",
                  {"missing Shell-Error header", "Shell error header value must be a string"},
                  "Shell error header value must be a numeric string");
    if (!error)
        return refuse(error.error());
    out.error = *error;

    head.content_type = "application/octet-stream";
    if (auto it = request.headers.find("Content-Type"); it != request.headers.end()) {
        if (!is_text(it->second))
            return refuse(Error{"unknown content type"});
        std::string_view value = it->second;
        std::string essence = ascii_lower(header_value_token(value));
        auto slash = essence.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size() ||
            essence.find_first_of(" \t/", slash + 1) != std::string::npos) {
            return refuse(Error{"unknown content type"});
        }
        head.content_type = std::move(essence);
    }
    if (head.content_type != "application/octet-stream" &&
        head.content_type != "application/json") {
        return refuse(Error{"content type " + head.content_type + " is not implemented"});
    }
    out.headers = std::move(request.headers);
    return head;
}

Result<BridgeRequest> take_scheme_body(SchemeHead head, std::string body) {
    BridgeRequest& out = head.request;
    if (head.content_type == "application/octet-stream") {
        out.body = std::move(body);
    } else if (body.empty()) {
        out.body = Json::object();
    } else {
        auto parsed = QM_TRY(parse_json(body));
        out.body = std::move(parsed);
    }
    return std::move(out);
}

namespace {

// The fields of a message that come before its payload, read without building any value: the
// scan ends at the payload's name, so a payload is never even tokenised before its key is
// known good.
class MessageHead : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> invoke_key, command;
    std::optional<uint64_t> callback, error;
    bool object = false;                // the text is an object
    std::optional<std::string> broken;  // the parser's message for malformed text

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t value) override {
        if (m_depth == 1 && m_field == "callback")
            callback = value;
        else if (m_depth == 1 && m_field == "error")
            error = value;
        return scalar();
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (m_depth == 1 && m_field == "__SHELL_INVOKE_KEY__")
            invoke_key = std::move(value);
        else if (m_depth == 1 && m_field == "cmd")
            command = std::move(value);
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (m_depth == 0)
            object = true;
        return open();
    }
    bool key(string_t& name) override {
        if (m_depth == 1) {
            m_field = name;
            if (name == "payload")
                return false;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        broken = e.what();
        return false;
    }

private:
    bool scalar() { return m_depth > 0; }
    // Only the envelope's own fields matter: an envelope that is no object is read no further.
    bool open() {
        ++m_depth;
        return object;
    }
    bool close() {
        --m_depth;
        return true;
    }
    size_t m_depth = 0;
    std::string m_field;
};

}  // namespace

Admitted<BridgeRequest> parse_message(std::string_view text, std::string page_url,
                                      std::string_view invoke_key, size_t limit) {
    auto refuse = [](std::string message) {
        return std::unexpected(Refusal{false, std::move(message)});
    };
    // 1. The key. The library stops at a NUL as at the end of the text; the parse below refuses
    //    one.
    MessageHead head;
    (void)Json::sax_parse(text.substr(0, text.find('\0')), &head);
    if (!head.invoke_key) {
        // Unreadable text is reported to the page's console, as before it could carry a key.
        if (head.broken)
            return refuse(*head.broken);
        if (!head.object)
            return refuse("invalid type: expected an object");
        return std::unexpected(Refusal{true, {}});
    }
    if (!keys_equal(*head.invoke_key, invoke_key))
        return std::unexpected(Refusal{true, {}});

    // 2. Too large: answered from the fields before the payload.
    if (text.size() > limit) {
        if (!head.command || !head.callback || !head.error || *head.callback > UINT32_MAX ||
            *head.error > UINT32_MAX) {
            return refuse(shell::body_too_large(limit));
        }
        BridgeRequest out;
        out.origin_url = std::move(page_url);
        out.command = *head.command;
        out.callback = static_cast<uint32_t>(*head.callback);
        out.error = static_cast<uint32_t>(*head.error);
        out.invoke_key = *head.invoke_key;
        out.body_error = shell::body_too_large(limit);
        return out;
    }

    // 3. The whole message.
    BridgeRequest out;
    out.origin_url = std::move(page_url);
    // The envelope is one level of its own, so a payload may nest as deep as a scheme body.
    std::optional<std::string> too_deep;
    auto parsed = parse_json_shallow(text, kMaxJsonDepth + 1, too_deep);
    if (!parsed)
        return refuse(parsed.error().message);
    if (too_deep)
        out.body_error = json_depth_error(kMaxJsonDepth);
    try {
        Json& j = *parsed;
        if (!j.is_object())
            return refuse("invalid type: expected an object");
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
                return refuse(std::string("invalid value for `") + name + "`: expected a u32");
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
        // The calling document's name wins over a header of the same name the call brought.
        out.headers.erase(kDocumentHeader);
        if (j.contains("__SHELL_DOCUMENT__") && j.at("__SHELL_DOCUMENT__").is_string())
            out.headers[kDocumentHeader] = j.at("__SHELL_DOCUMENT__").get<std::string>();
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    // The key was compared as the scan read it; a duplicate name read last by the parser must
    // be the same key.
    if (!keys_equal(out.invoke_key, invoke_key))
        return std::unexpected(Refusal{true, {}});
    return out;
}

std::optional<std::string> calling_document(const shell::Headers& headers) {
    auto it = headers.find(kDocumentHeader);
    if (it == headers.end() || it->second.size() != 32)
        return std::nullopt;
    for (char c : it->second) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return it->second;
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
