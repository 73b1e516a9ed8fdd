#pragma once
// Tray icons: StatusNotifierItems on the session bus, spoken over GDBus.
//
// Each tray is one item with a bus connection of its own: it owns the name
// "org.kde.StatusNotifierItem-PID-N", serves org.kde.StatusNotifierItem at
// /StatusNotifierItem, and registers that name with the desktop's
// org.kde.StatusNotifierWatcher. Without a watcher the desktop shows no tray
// icons: creating one fails with kNoTrayWatcher and nothing else changes.
// Closing the tray closes its connection, which takes the item off the
// desktop (the watcher sees its name go).
//
// Icons are PNG files in a private folder (0700) under the user's runtime
// folder, named anew on every change so hosts that cache by name reload;
// a tray removes its files when it goes.
//
// The item's methods (Activate, SecondaryActivate, ContextMenu) arrive on the
// main loop. A click reaches the page as a message on the channel it gave
// when it made the tray; with a menu set, a right click (and a left one when
// the tray shows its menu on left click) shows the menu instead.
//
// With a menu set, the item's Menu names that menu, exported over dbusmenu on
// the same connection (tray_menu.hpp), so hosts that draw menus themselves
// (most panels) show it and send its clicks back; without one it is
// "/NO_DBUSMENU".
//
// Platform-free apart from GIO; the PNG writer and the menu host come from
// the GTK side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/channel.hpp"
#include "framework/plugins/image.hpp"
#include "framework/resources/resources.hpp"
#include "framework/plugins/tray_menu.hpp"
#include "support/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vaxo {

inline constexpr std::string_view kNoTrayWatcher =
    "no StatusNotifierWatcher on the session bus: this desktop shows no tray icons";

// Writes `image` as a PNG file at `path`.
using PngWriter = std::function<Status(const Image& image, const std::filesystem::path& path)>;
// What the menu side does for trays, on the main thread.
struct TrayMenuHost {
  // Shows the menu resource `menu` at the pointer.
  std::function<void(const std::shared_ptr<Resource>& menu)> present;
  // Carries out a click on `item` (a menu node) as a click on it in a shown
  // menu does.
  std::function<void(const std::shared_ptr<Resource>& item)> activate;
  // Calls `changed` after any page menu changes, for as long as the menu side
  // lives.
  std::function<void(std::function<void()> changed)> watch;
};

struct TrayOptions {
  // D-Bus address of the desktop's bus; absent: the session bus.
  std::optional<std::string> bus_address;
  // Bound on each call to the bus and the watcher.
  std::chrono::milliseconds call_timeout{5000};
  // Where icon files go; empty: "<runtime folder>/<identifier>/tray".
  std::filesystem::path icon_folder;
};

// What a tray shows.
struct TraySettings {
  std::string id;  // the page's name for it
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool menu_on_left_click = true;
  std::shared_ptr<Image> icon;
  std::shared_ptr<Resource> menu;
  ChannelRef on_event;  // clicks, when the page gave one
};

class Tray final : public Resource {
 public:
  static constexpr std::string_view kKind = "tray";

  // Connects, serves and registers the item; blocking (call off the main
  // loop). `number` makes the bus name unique within the process.
  static Result<std::shared_ptr<Tray>> create(TraySettings settings, std::uint32_t number, const TrayOptions& options,
                                              PngWriter png, TrayMenuHost menus);
  ~Tray() override;

  std::string_view kind() const override { return kKind; }
  const std::string& id() const { return id_; }

  Status set_icon(std::shared_ptr<Image> icon);
  void set_menu(std::shared_ptr<Resource> menu);
  void set_tooltip(std::string tooltip);
  void set_title(std::string title);
  void set_visible(bool visible);
  void set_menu_on_left_click(bool on_left_click);
  // Some page menu changed: the exported menu shows it (main thread).
  void menu_changed();

  // The item's D-Bus side (main loop); public for the C callbacks.
  struct Served;

 private:
  Tray() = default;
  void emit(const char* signal, GVariant* parameters = nullptr);

  std::string id_;
  std::string bus_name_;
  std::filesystem::path icon_folder_;
  PngWriter png_;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::shared_ptr<Served> served_;
  std::unique_ptr<TrayMenuExport> menu_export_;  // before the connection closes
};

// The framework's "tray" plugin.
std::shared_ptr<Plugin> make_tray_plugin(PngWriter png, TrayMenuHost menus = {}, TrayOptions options = {});

}  // namespace vaxo
