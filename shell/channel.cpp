/*
 * Streams a command's messages to a page callback by evaluating script in its web view. A channel
 * reference in the arguments is parsed into a callback id, and a Channel is built on it with the
 * invoke's window and payload store. Small messages travel inside the script itself; larger ones
 * are parked, and the script makes the page fetch them by data id. Since a fetch finishes later
 * than a direct call, every message carries an index by which its order can be told.
 */
#include "shell/channel.hpp"

#include "shell/app.hpp"

namespace qm::shell {
namespace {

// One counter for the whole process, so a data id names one payload wherever it was parked.
std::atomic<uint32_t> g_next_data_id{1};

// `value` is pasted in as JavaScript source, so it must already be a valid expression: JSON text,
// an object literal or a variable name such as `response`.
std::string callback_call(uint32_t callback, const std::string& value) {
    return "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(callback) + ", " + value +
           ")";
}

}  // namespace

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string js_array_buffer(const std::string& bytes) {
    std::string out = "new Uint8Array([";
    // A byte takes at most four characters, three digits and a comma.
    out.reserve(out.size() + bytes.size() * 4 + 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ',';
        // Without the cast, byte 0xFF would print as -1 where char is signed, instead of 255.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]).buffer";
}

uint32_t ParkedPayloads::park(InvokeReply payload) {
    uint32_t id = g_next_data_id.fetch_add(1);
    std::lock_guard lock(m_mutex);
    m_payloads[id] = std::move(payload);
    return id;
}

std::optional<InvokeReply> ParkedPayloads::take(uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_payloads.find(id);
    if (it == m_payloads.end())
        return std::nullopt;
    // Moved out and erased under one lock, so of two fetches for the same id only one gets the
    // payload.
    InvokeReply payload = std::move(it->second);
    m_payloads.erase(it);
    return payload;
}

size_t ParkedPayloads::size() const {
    std::lock_guard lock(m_mutex);
    return m_payloads.size();
}

std::string fetch_parked_script(uint32_t callback, uint32_t data_id,
                                std::optional<uint32_t> index) {
    std::string value =
        index ? "{ message: response, index: " + std::to_string(*index) + " }" : "response";
    return std::string("window.__SHELL_INTERNALS__.invoke('") + kChannelFetchCommand +
           "', null, { headers: { '" + kChannelIdHeader + "': '" + std::to_string(data_id) +
           "' } }).then((response) => " + callback_call(callback, value) + ").catch(console.error)";
}

Result<uint32_t> parse_channel_reference(const Json& value) {
    static constexpr std::string_view kPrefix = "__CHANNEL__:";
    auto refuse = [&] {
        std::string shown = value.is_string() ? value.get<std::string>() : json_text(value);
        return fail("invalid channel value `" + shown +
                    "`, expected a string in the `__CHANNEL__:ID` format");
    };
    if (!value.is_string())
        return refuse();
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kPrefix))
        return refuse();
    std::string_view digits = std::string_view(text).substr(kPrefix.size());
    // Ten digits fit a uint64_t without overflow; the range check below then refuses values such
    // as 4294967296.
    if (digits.empty() || digits.size() > 10)
        return refuse();
    uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return refuse();
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    if (id > UINT32_MAX)
        return refuse();
    return static_cast<uint32_t>(id);
}

Channel::Channel(uint32_t callback, std::shared_ptr<Window> window,
                 std::shared_ptr<ParkedPayloads> parked)
    : m_callback(callback), m_window(std::move(window)), m_parked(std::move(parked)) {}

Channel::~Channel() {
    if (!m_window)
        return;
    // The end marker takes the next unused index: after messages 0, 1 and 2 it carries 3, which
    // tells how many came before it even if a parked one is still being fetched.
    m_window->eval(callback_call(
        m_callback, "{ end: true, index: " + std::to_string(m_next_index.load()) + " }"));
}

void Channel::send(const Json& message) {
    deliver(InvokeReply::ok(message));
}

void Channel::send_bytes(std::string bytes) {
    deliver(InvokeReply::raw(std::move(bytes)));
}

void Channel::deliver(InvokeReply payload) {
    if (!m_window)
        return;
    // Taken before the size is known, so inline and parked messages share one sequence.
    uint32_t index = m_next_index.fetch_add(1);
    std::string inline_value;
    if (payload.kind == InvokeReply::Kind::bytes) {
        if (payload.bytes.size() < kInlineBytesLimit)
            inline_value = js_array_buffer(payload.bytes);
    } else {
        std::string text = json_text(payload.value);
        if (text.size() < kInlineJsonLimit)
            inline_value = std::move(text);
    }
    // Empty means too large: even zero bytes give a non-empty `new Uint8Array([]).buffer`. A JSON
    // text of 8191 characters goes inline, one of 8192 is parked.
    if (!inline_value.empty()) {
        m_window->eval(callback_call(
            m_callback, "{ message: " + inline_value + ", index: " + std::to_string(index) + " }"));
        return;
    }
    uint32_t data_id = m_parked ? m_parked->park(std::move(payload)) : 0;
    m_window->eval(fetch_parked_script(m_callback, data_id, index));
}

}  // namespace qm::shell

namespace qm::shell {

Result<std::shared_ptr<Channel>> Invoke::channel(const std::string& key) const {
    auto value = arg(key);
    if (!value)
        return std::unexpected(value.error());
    auto id = parse_channel_reference(*value);
    if (!id)
        return fail("invalid args `" + key + "` for command `" + name + "`: " + id.error().message);
    // Each call makes a separate Channel that counts from 0 and sends its own end marker, so take
    // a given argument once and share the pointer.
    return std::make_shared<Channel>(*id, window, parked);
}

}  // namespace qm::shell
