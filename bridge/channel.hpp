#pragma once
// Ordered message streams from a command to a page, and the payloads parked for the page to
// fetch once when they are too large to travel as evaluated script.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/invoke.hpp"

namespace qm::bridge {

// Payloads held for the pages of one web view under a data id, each fetched at most once:
// another web view's fetch never finds them. Each belongs to the page (document) it was parked
// for, and goes with it: a page that leaves before it fetches would otherwise hold a large
// result until the program ends. Thread-safe.
class ParkedPayloads {
public:
    // `payload` is a JSON value or bytes (never an error), for page `document`. A payload for a
    // page that has already gone is not kept: its id is 0, which no fetch finds.
    uint32_t park(InvokeReply payload, uint64_t document = 0);
    [[nodiscard]] std::optional<InvokeReply> take(uint32_t id);
    // The web view shows page `document` now: the payloads of the pages before it go.
    void forget_documents_before(uint64_t document);
    [[nodiscard]] size_t size() const;

private:
    struct Parked {
        InvokeReply payload;
        uint64_t document = 0;
    };
    mutable std::mutex m_mutex;
    std::map<uint32_t, Parked> m_payloads;
    uint64_t m_oldest_kept = 0;
};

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
