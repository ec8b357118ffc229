#pragma once
// Objects the shell keeps for a page between calls, named by a resource id.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::shell {

using ResourceId = uint32_t;

class ResourceTable {
public:
    // Ids come from one process-wide counter, so a rid names at most one object anywhere.
    ResourceId add(std::shared_ptr<void> object);
    [[nodiscard]] std::shared_ptr<void> get(ResourceId rid) const;
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get_as(ResourceId rid) const {
        return std::static_pointer_cast<T>(get(rid));
    }
    // True when the table held the id.
    bool close(ResourceId rid);
    void clear();
    [[nodiscard]] size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<ResourceId, std::shared_ptr<void>> m_objects;
};

}  // namespace qm::shell
