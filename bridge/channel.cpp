/*
 * Carries a command's messages to one page callback as numbered scripts. Each send wraps its value
 * in a reply and hands it to deliver(), which takes the next index and evaluates the message
 * script in the document that was current when the channel was built. Destruction evaluates an end
 * script holding the next unused index: after messages 0, 1 and 2 it carries 3.
 */
#include "bridge/channel.hpp"

#include <algorithm>
#include <vector>

#include "bridge/replies.hpp"

namespace qm::bridge {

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
    // UINT32_MAX, 4294967295, has ten digits. The cap also keeps the 64-bit sum below from
    // overflowing, whatever the page sends.
    if (digits.empty() || digits.size() > 10)
        return refuse();
    uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return refuse();
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967296 passes the length test and is refused here; the cast would otherwise turn it into
    // id 0.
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
    // deliver() dereferences the store without a check, so a null one is replaced by a private
    // store.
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
    // Taken only once the page is known to be current, so a dropped message leaves no gap in the
    // numbering. The atomic step gives concurrent senders different indexes.
    uint32_t index = m_next_index.fetch_add(1);
    window->eval_in(
        m_document,
        for_document(m_document_name, channel_message_script(m_callback, index, std::move(payload),
                                                             *m_parked, m_document)));
}

}  // namespace qm::bridge
