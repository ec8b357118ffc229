#pragma once
// Objects the shell keeps for a page between calls, named by a resource id.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

namespace qm::shell {

using ResourceId = uint32_t;

class ResourceTable {
public:
    // Ids come from one process-wide counter, so a rid names at most one object anywhere. The
    // table remembers each object's type: a page can hand any rid to any command.
    template <class T>
    ResourceId add(std::shared_ptr<T> object) {
        return add_typed(std::move(object), typeid(T));
    }
    [[nodiscard]] std::shared_ptr<void> get(ResourceId rid) const;
    // Null when the id is unknown or names an object of another type.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get_as(ResourceId rid) const {
        return std::static_pointer_cast<T>(get_typed(rid, typeid(T)));
    }
    // True when the table held the id.
    bool close(ResourceId rid);
    void clear();
    [[nodiscard]] size_t size() const;

private:
    struct Entry {
        std::shared_ptr<void> object;
        std::type_index type;
    };
    ResourceId add_typed(std::shared_ptr<void> object, std::type_index type);
    [[nodiscard]] std::shared_ptr<void> get_typed(ResourceId rid, std::type_index type) const;

    mutable std::mutex m_mutex;
    std::map<ResourceId, Entry> m_objects;
};

}  // namespace qm::shell
