#pragma once
// The payloads parked for a page to fetch once, when they are too large to travel as evaluated
// script.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "bridge/reply.hpp"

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

}  // namespace qm::bridge
