/*
 * Keeps the table that ties numeric ids to resources and to the document owning each. An id is
 * either filled at once by add, or reserved empty and filled later by place; until then find
 * treats it as unknown. One mutex guards ids, entries and listeners, and resources and listeners
 * are let go or called only after it is unlocked.
 */
#include "framework/resources/resources.hpp"

#include <fmt/format.h>


namespace vaxo {

PageRef page_of(const Invocation& call) {
  return PageRef{call.window ? call.window->label() : std::string(), call.document};
}

std::string resource_not_found_error(ResourceId id) { return fmt::format("resource id {} not found", id); }

std::string resource_of_another_page_error(ResourceId id) {
  return fmt::format("resource id {} belongs to another page", id);
}

// Id 7 holding an "image" where a "menu" was expected gives "resource id 7 is an image, not a
// menu".
std::string resource_kind_error(ResourceId id, std::string_view found, std::string_view expected) {
  return fmt::format("resource id {} is {} {}, not {} {}", id, found.starts_with('i') ? "an" : "a", found,
                     expected.starts_with('i') ? "an" : "a", expected);
}

ResourceId ResourceTable::add(const PageRef& owner, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const ResourceId id = next_id_++;
  entries_.emplace(id, Entry{owner, std::move(resource)});
  return id;
}

ResourceId ResourceTable::reserve(const PageRef& owner) { return add(owner, nullptr); }

bool ResourceTable::place(ResourceId id, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A filled id is refused as well, so a resource is never swapped under an id in use.
  if (it == entries_.end() || it->second.resource) return false;
  it->second.resource = std::move(resource);
  return true;
}

Result<std::shared_ptr<Resource>> ResourceTable::find(const PageRef& caller, ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.resource) return err(resource_not_found_error(id));
  if (!(it->second.owner == caller)) return err(resource_of_another_page_error(id));
  return it->second.resource;
}

Status ResourceTable::close(const PageRef& caller, ResourceId id) {
  // Declared before the lock, so it is destroyed after it: a destructor that calls back into the
  // table does not deadlock.
  std::shared_ptr<Resource> released;  // goes after the lock is left
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return err(resource_not_found_error(id));
  if (!(it->second.owner == caller)) return err(resource_of_another_page_error(id));
  released = std::move(it->second.resource);
  entries_.erase(it);
  return {};
}

void ResourceTable::release_stale(std::string_view window, std::uint64_t current_generation) {
  std::vector<std::shared_ptr<Resource>> released;
  std::vector<ReleaseListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const PageRef& owner = it->second.owner;
      // With generation 4 now showing, entries of 3 go and those of 4 stay; 0 takes them all.
      // Reserved ids go too, which makes a later place return false.
      if (owner.window == window && (current_generation == 0 || owner.generation != current_generation)) {
        released.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Copied so that listeners run unlocked and may use the table themselves.
    listeners = listeners_;
  }
  released.clear();
  for (auto& listener : listeners) listener(window, current_generation);
}

void ResourceTable::add_release_listener(ReleaseListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vaxo
