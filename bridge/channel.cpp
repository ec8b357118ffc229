#include "bridge/channel.hpp"

#include <algorithm>
#include <vector>

#include "base/random.hpp"
#include "bridge/replies.hpp"

namespace qm::bridge {
namespace {

// Only where the system's random source fails.
std::atomic<uint32_t> g_next_data_id{1};

}  // namespace

uint32_t ParkedPayloads::park(InvokeReply payload, uint64_t document) {
    std::lock_guard lock(m_mutex);
    if (document < m_oldest_kept)
        return 0;
    // Drawn at random, not counted: a page must not find a payload by guessing its id. Never 0,
    // never one still parked.
    uint32_t id = 0;
    while (id == 0 || m_payloads.contains(id)) {
        if (!system_random(&id, sizeof id))
            id = g_next_data_id.fetch_add(1);
    }
    m_payloads[id] = Parked{std::move(payload), document};
    return id;
}

std::optional<InvokeReply> ParkedPayloads::take(uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_payloads.find(id);
    if (it == m_payloads.end())
        return std::nullopt;
    InvokeReply payload = std::move(it->second.payload);
    m_payloads.erase(it);
    return payload;
}

void ParkedPayloads::forget_documents_before(uint64_t document) {
    std::vector<InvokeReply> doomed;  // freed outside the lock: they may be large
    std::lock_guard lock(m_mutex);
    m_oldest_kept = std::max(m_oldest_kept, document);
    std::erase_if(m_payloads, [&](auto& entry) {
        if (entry.second.document >= document)
            return false;
        doomed.push_back(std::move(entry.second.payload));
        return true;
    });
}

size_t ParkedPayloads::size() const {
    std::lock_guard lock(m_mutex);
    return m_payloads.size();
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

Channel::Channel(uint32_t callback, std::weak_ptr<shell::Window> window,
                 std::shared_ptr<ParkedPayloads> parked, std::optional<std::string> document)
    : m_callback(callback),
      m_window(std::move(window)),
      m_document_name(std::move(document)),
      m_parked(std::move(parked)) {
    if (!m_parked)
        m_parked = std::make_shared<ParkedPayloads>();
    // The page that made the channel: its messages are for it alone.
    if (auto alive = m_window.lock())
        m_document = alive->document();
}

Channel::~Channel() {
    if (auto window = m_window.lock())
        window->eval_in(
            m_document,
            for_document(m_document_name, channel_end_script(m_callback, m_next_index.load())));
}

void Channel::send(const Json& message) {
    deliver(InvokeReply::ok(message));
}

void Channel::send_ordered(const OrderedJson& message) {
    deliver(InvokeReply::ok_ordered(message));
}

void Channel::send_bytes(std::string bytes) {
    deliver(InvokeReply::raw(std::move(bytes)));
}

void Channel::deliver(InvokeReply payload) {
    auto window = m_window.lock();
    // Nothing is parked for a page that has gone.
    if (!window || window->document() != m_document)
        return;
    uint32_t index = m_next_index.fetch_add(1);
    window->eval_in(
        m_document,
        for_document(m_document_name, channel_message_script(m_callback, index, std::move(payload),
                                                             *m_parked, m_document)));
}

}  // namespace qm::bridge
