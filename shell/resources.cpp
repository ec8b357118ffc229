/*
 * Keeps shared objects under numeric ids, with one mutex guarding each table's map. Lookups hand
 * out shared ownership, so an object found before a close stays alive until its user lets go.
 */
#include "shell/resources.hpp"

namespace qm::shell {
namespace {
std::atomic<ResourceId> g_next_rid{1};
}

ResourceId ResourceTable::add_typed(std::shared_ptr<void> object, std::type_index type) {
    // The counter is shared by all tables and lies outside their mutexes, hence atomic.
    ResourceId rid = g_next_rid.fetch_add(1);
    std::lock_guard lock(m_mutex);
    m_objects.emplace(rid, Entry{std::move(object), type});
    return rid;
}

std::shared_ptr<void> ResourceTable::get(ResourceId rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(rid);
    return it == m_objects.end() ? nullptr : it->second.object;
}

std::shared_ptr<void> ResourceTable::get_typed(ResourceId rid, std::type_index type) const {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(rid);
    // A wrong type gives the same null as an unknown id; the static cast in get_as relies on this
    // check.
    return it == m_objects.end() || it->second.type != type ? nullptr : it->second.object;
}

bool ResourceTable::close(ResourceId rid) {
    std::shared_ptr<void> doomed;  // released outside the lock: destructors may call back in
    // Declared after doomed, so it unlocks before doomed is destroyed.
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(rid);
    if (it == m_objects.end())
        return false;
    doomed = std::move(it->second.object);
    m_objects.erase(it);
    return true;
}

void ResourceTable::clear() {
    std::map<ResourceId, Entry> doomed;
    {
        std::lock_guard lock(m_mutex);
        // The table is already empty when the objects are released, after the inner block unlocks.
        doomed.swap(m_objects);
    }
}

size_t ResourceTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_objects.size();
}

}  // namespace qm::shell
