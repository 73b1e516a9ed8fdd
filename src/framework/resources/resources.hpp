#pragma once
// Resources: objects a page creates through commands (images, menus, trays)
// and then names by a numeric id. Each belongs to the document that created
// it: only that document may use or close it, and when the window shows
// another document (a navigation, a reload, a lost web process) or goes away,
// every resource of the old one is released.
//
// The table holds the page's handle to a resource, not the resource's whole
// life: an image set on a menu item or a menu shown as a menu bar stays alive
// where it is used after its id is closed. Ids count up from 1 and are never
// reused within a launch, so a stale id never names a newer resource.
//
// Platform-free and thread-safe. Resources are released outside the table's
// lock, in the thread that closes them or replaces the document (the main
// thread, in the program), so a destructor may touch GTK objects.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc/ipc.hpp"
#include "support/result.hpp"

namespace vaxo {

class App;
class Plugin;

using ResourceId = std::uint32_t;

// One document of one window: the window's label and its document generation.
struct PageRef {
  std::string window;
  std::uint64_t generation = 0;
  bool operator==(const PageRef&) const = default;
};

// The document that made a call.
PageRef page_of(const Invocation& call);

class Resource {
 public:
  virtual ~Resource() = default;
  // What the resource is, as the page's errors name it ("image", "menu", "tray").
  virtual std::string_view kind() const = 0;
};

std::string resource_not_found_error(ResourceId id);
std::string resource_of_another_page_error(ResourceId id);
std::string resource_kind_error(ResourceId id, std::string_view found, std::string_view expected);

class ResourceTable {
 public:
  // Called after a window's old documents lost their resources, with the
  // window's label and the generation that now shows (0: the window is gone).
  using ReleaseListener = std::function<void(std::string_view window, std::uint64_t current_generation)>;

  ResourceId add(const PageRef& owner, std::shared_ptr<Resource> resource);

  // For a resource made on another thread: the id is taken for `owner` now,
  // while its document is surely current, and the resource placed later.
  // Until then the id is not found. `place` answers false when the id went
  // meanwhile (its document was replaced); the resource is then dropped.
  ResourceId reserve(const PageRef& owner);
  bool place(ResourceId id, std::shared_ptr<Resource> resource);

  // The resource `id` as `caller` may use it: not found, another page's, or
  // of another kind are errors with the page's texts.
  Result<std::shared_ptr<Resource>> find(const PageRef& caller, ResourceId id) const;
  template <class T>
  Result<std::shared_ptr<T>> get(const PageRef& caller, ResourceId id, std::string_view expected_kind) const {
    auto found = find(caller, id);
    if (!found) return err(found.error());
    auto typed = std::dynamic_pointer_cast<T>(*found);
    if (!typed) return err(resource_kind_error(id, (*found)->kind(), expected_kind));
    return typed;
  }

  // Takes the id away from the page; the resource goes once nothing uses it.
  Status close(const PageRef& caller, ResourceId id);

  // Releases the resources of `window` whose generation is not
  // `current_generation`, then tells the release listeners.
  void release_stale(std::string_view window, std::uint64_t current_generation);
  // Releases every resource of `window` (the window is gone).
  void release_window(std::string_view window) { release_stale(window, 0); }

  void add_release_listener(ReleaseListener listener);

  std::size_t size() const;

 private:
  struct Entry {
    PageRef owner;
    std::shared_ptr<Resource> resource;
  };
  mutable std::mutex mutex_;
  ResourceId next_id_ = 1;
  std::map<ResourceId, Entry> entries_;
  std::vector<ReleaseListener> listeners_;
};

}  // namespace vaxo
