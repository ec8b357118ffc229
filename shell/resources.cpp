#include "shell/resources.hpp"

namespace qm::shell {
namespace {
std::atomic<ResourceId> g_next_rid{1};
}

ResourceId ResourceTable::add(std::shared_ptr<void> object) {
    ResourceId rid = g_next_rid.fetch_add(1);
    std::lock_guard lock(m_mutex);
    m_objects.emplace(rid, std::move(object));
    return rid;
}

std::shared_ptr<void> ResourceTable::get(ResourceId rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(rid);
    return it == m_objects.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId rid) {
    std::shared_ptr<void> doomed;  // released outside the lock: destructors may call back in
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(rid);
    if (it == m_objects.end())
        return false;
    doomed = std::move(it->second);
    m_objects.erase(it);
    return true;
}

void ResourceTable::clear() {
    std::map<ResourceId, std::shared_ptr<void>> doomed;
    {
        std::lock_guard lock(m_mutex);
        doomed.swap(m_objects);
    }
}

size_t ResourceTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_objects.size();
}

}  // namespace qm::shell
