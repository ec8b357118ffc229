#pragma once
// Ordered message streams from a command to a page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/parked.hpp"
#include "bridge/reply.hpp"
#include "shell/app.hpp"

namespace qm::bridge {

// "__CHANNEL__:<id>" to the callback id, or the page-facing text.
[[nodiscard]] Result<uint32_t> parse_channel_reference(const Json& value);

// The shell half of a page Channel. The end marker goes to the page when the last holder
// drops it, so a command ends its stream simply by letting go. Holds the page's window weakly:
// a channel kept past its page sends nothing.
class Channel {
public:
    // `document`: the calling document's name (calling_document), which every message checks.
    Channel(uint32_t callback, std::weak_ptr<shell::Window> window,
            std::shared_ptr<ParkedPayloads> parked,
            std::optional<std::string> document = std::nullopt);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    [[nodiscard]] uint32_t id() const { return m_callback; }
    void send(const Json& message);
    // A message whose objects keep their keys in the order given.
    void send_ordered(const OrderedJson& message);
    void send_bytes(std::string bytes);

private:
    void deliver(InvokeReply payload);

    uint32_t m_callback;
    std::weak_ptr<shell::Window> m_window;
    uint64_t m_document = 0;
    std::optional<std::string> m_document_name;
    std::shared_ptr<ParkedPayloads> m_parked;
    std::atomic<uint32_t> m_next_index{0};
};

}  // namespace qm::bridge
