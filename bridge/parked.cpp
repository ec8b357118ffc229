#include "bridge/parked.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/random.hpp"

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

}  // namespace qm::bridge
