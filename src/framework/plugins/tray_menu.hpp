#pragma once
// A tray's menu over com.canonical.dbusmenu, the protocol tray hosts (the KDE
// panel, xfce4-panel, GNOME's extension) read an item's menu with. Served on
// the tray's own bus connection (the one that owns the item's name, where the
// host looks) at kTrayMenuPath.
//
// The layout is read from the page's menu nodes each time the host asks, on
// the main loop (where nodes live). An item's dbusmenu id names its place:
// the chain of nodes from the menu down to it, so an id keeps naming the same
// item across changes and a submenu shown in two places has two ids. A change
// bumps the revision and sends LayoutUpdated; hosts then ask again.
//
// A "clicked" event on an enabled item hands the node to `activate`, which
// does what a click on it in a shown menu does. Platform-free apart from GIO.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace vaxo {

class MenuNode;

inline constexpr const char* kTrayMenuPath = "/MenuBar";

class TrayMenuExport {
 public:
  using Activate = std::function<void(const std::shared_ptr<MenuNode>& item)>;

  // Serves the (empty) menu on `connection`, which must outlive this.
  static Result<std::unique_ptr<TrayMenuExport>> serve(GDBusConnection* connection, Activate activate);
  ~TrayMenuExport();
  TrayMenuExport(const TrayMenuExport&) = delete;
  TrayMenuExport& operator=(const TrayMenuExport&) = delete;

  // The menu shown (null: an empty one); tells the host.
  void set_menu(std::shared_ptr<MenuNode> menu);
  // Some menu changed: tells the host when this one is set.
  void changed();

  // The D-Bus side (main loop); public for the C callbacks.
  void handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name);

 private:
  struct Entry {
    std::shared_ptr<MenuNode> node;  // null for the root
    std::vector<int> children;
  };
  // Each step: a node, and how many times it came before among its siblings.
  using Place = std::vector<std::pair<const MenuNode*, int>>;

  TrayMenuExport() = default;
  // Numbers the menu's items as it stands now (lock held).
  void walk();
  void walk_items(const MenuNode& holder, Place& place, std::vector<int>& out, const std::map<Place, int>& previous);
  GVariant* layout(int id, int depth, const std::vector<std::string>& names);
  GVariant* properties(const Entry& entry, const std::vector<std::string>& names);
  void layout_updated();

  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  Activate activate_;
  std::mutex mutex_;
  std::shared_ptr<MenuNode> menu_;
  unsigned revision_ = 1;
  int next_id_ = 1;
  std::map<Place, int> ids_;     // item places seen in the last walk
  std::map<int, Entry> entries_;  // by id, 0 the root
};

}  // namespace vaxo
