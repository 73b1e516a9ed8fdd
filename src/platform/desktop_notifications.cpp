/*
 * Sends desktop notifications over a private session bus connection and routes the user's response
 * back to the caller. Each successful send stores the caller's extra data under the id the service
 * returned; a later signal with that id takes the entry out, and either passes it to the action
 * handler or drops it on close. Senders and signal callbacks share that map under a mutex. A
 * separate query asks the bus, the service and the GNOME settings in turn whether notifications
 * can be shown now.
 */
#include "platform/desktop_notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/glib_ref.hpp"
#include "platform/private_bus.hpp"
#include "support/startup_id.hpp"

namespace vaxo {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";

// Zero and negative durations become 1 ms, because GDBus reads -1 as its own default timeout and
// rejects other negative values.
int timeout_ms(std::chrono::milliseconds t) { return static_cast<int>(std::max<std::int64_t>(t.count(), 1)); }

// A boolean setting of `schema_id` (at `path` for a relocatable schema), when
// the schema is installed and has that key as a boolean.
std::optional<bool> desktop_boolean_setting(const char* schema_id, const char* key, const std::string& path) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  if (!source) return std::nullopt;
  // GSettings aborts the process on a missing schema or key, so both are looked up first and their
  // absence becomes "no answer".
  GSettingsSchemaPtr schema(g_settings_schema_source_lookup(source, schema_id, TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), key)) return std::nullopt;
  {
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema.get(), key);
    const bool is_boolean = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
    g_settings_schema_key_unref(k);
    if (!is_boolean) return std::nullopt;
  }
  const bool relocatable = g_settings_schema_get_path(schema.get()) == nullptr;
  // Exactly one side must supply the path: a relocatable schema needs one from the caller, and a
  // schema with a fixed path takes none.
  if (relocatable == path.empty()) return std::nullopt;
  GObjectPtr<GSettings> settings(g_settings_new_full(schema.get(), nullptr, relocatable ? path.c_str() : nullptr));
  return g_settings_get_boolean(settings.get(), key) != FALSE;
}

// GNOME: banners off for the whole desktop is its do-not-disturb; "enable"
// off for the application turns its notifications off.
bool gnome_allows_notifications(std::string_view desktop_entry) {
  // An empty optional equals neither true nor false, so a desktop without these schemas passes
  // both tests and counts as allowing notifications.
  if (desktop_boolean_setting("org.gnome.desktop.notifications", "show-banners", "") == false) return false;
  if (desktop_entry.empty()) return true;
  return desktop_boolean_setting("org.gnome.desktop.notifications.application", "enable",
                                 gnome_application_settings_path(desktop_entry)) != false;
}

}  // namespace

// Works byte by byte: "org.Example_App" becomes "org-example-app", and a two-byte UTF-8 character
// becomes two hyphens. The closing slash is required of a GSettings path.
std::string gnome_application_settings_path(std::string_view desktop_entry) {
  std::string id(desktop_entry);
  for (char& c : id) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    c = keep ? g_ascii_tolower(c) : '-';
  }
  return "/org/gnome/desktop/notifications/application/" + id + "/";
}

// Held by a shared_ptr so that a signal callback can find out whether it still exists. The mutex
// guards `kept` and `next_order`; the other fields are set while connecting and stay as they are
// afterwards.
struct DesktopNotifications::State {
  DesktopNotificationsOptions options;
  ActionHandler on_action;
  GDBusConnection* connection = nullptr;  // owned
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;

  struct Kept {
    Json extra;
    // Rises with each insertion and decides which entry is dropped first, since the ids are chosen
    // by the service and need not show age.
    std::uint64_t order = 0;
    std::string activation_token;
  };
  mutable std::mutex mutex;
  std::map<std::uint32_t, Kept> kept;
  std::uint64_t next_order = 0;

  ~State() {
    if (!connection) return;
    // GDBus subscription ids are never zero, so zero means not subscribed. Unsubscribing also lets
    // GDBus free the weak_ptr that belongs to the subscription, and it has to happen while the
    // connection reference is still held.
    if (action_subscription) g_dbus_connection_signal_unsubscribe(connection, action_subscription);
    if (closed_subscription) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
    if (token_subscription) g_dbus_connection_signal_unsubscribe(connection, token_subscription);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

  // Finding and removing under one lock gives an entry to one caller only: when a close signal
  // follows an action on the same id, it finds nothing and has no effect.
  std::optional<Kept> take(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = kept.find(id);
    if (it == kept.end()) return std::nullopt;
    Kept entry = std::move(it->second);
    kept.erase(it);
    return entry;
  }

  // Only for a notification of ours, and only a token that looks like one.
  void note_activation_token(std::uint32_t id, std::string_view token) {
    if (!is_acceptable_startup_id(token)) return;
    std::lock_guard lock(mutex);
    // A token is useful only if it comes before the action signal, which takes the entry away
    // together with its token.
    if (auto it = kept.find(id); it != kept.end()) it->second.activation_token = std::string(token);
  }

  void keep(std::uint32_t id, Json extra) {
    std::lock_guard lock(mutex);
    // If the service hands out an id again, the old entry is replaced, its token is cleared and it
    // counts as the newest.
    kept[id] = Kept{std::move(extra), next_order++, {}};
    // At least one entry is allowed even when max_kept is 0, so the one just added survives. With
    // a limit of 2, adding orders 5, 6 and 7 drops 5.
    while (kept.size() > std::max<std::size_t>(options.max_kept, 1)) {
      auto oldest = std::min_element(kept.begin(), kept.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      kept.erase(oldest);
    }
  }

  // Blocks for at most query_timeout. A null result stands for every failure, including a reply
  // whose type is not `reply_type`. The call consumes a floating `parameters`, so callers don't
  // release it.
  GVariantPtr call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* reply_type, GDBusCallFlags flags) const {
    return GVariantPtr(g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                   G_VARIANT_TYPE(reply_type), flags,
                                                   timeout_ms(options.query_timeout), nullptr, nullptr));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    // The strong reference keeps the state alive until the callback returns; a signal delivered
    // after the owner is gone is dropped here.
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state) return;
    // The type is checked before unpacking because g_variant_get requires the value to match its
    // format string.
    if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      // "&s" borrows the text from `parameters`, so the pointer must not be kept beyond this
      // callback.
      g_variant_get(parameters, "(u&s)", &id, &key);
      // The entry is gone and the mutex released before the handler runs, so the handler may send
      // another notification without deadlock, and a repeated action on the same id is ignored.
      auto entry = state->take(id);
      if (!entry || !state->on_action) return;
      state->on_action(
          NotificationActionInvoked{id, key, std::move(entry->extra), std::move(entry->activation_token)});
    } else if (std::strcmp(signal, "ActivationToken") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      state->note_activation_token(id, token);
    } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      state->take(id);
    }
  }

  // Each subscription owns a heap-allocated weak_ptr, deleted by the last argument. A shared_ptr
  // there would let the subscription keep the state alive, and the destructor that unsubscribes
  // would never run.
  guint subscribe(const std::shared_ptr<State>& self, const char* signal) {
    return g_dbus_connection_signal_subscribe(
        connection, kNotificationServiceName, kServiceInterface, signal, kServicePath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, new std::weak_ptr<State>(self),
        [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
  }
};

DesktopNotifications::DesktopNotifications(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Releasing `state_` is what unsubscribes and closes the connection; if a callback holds a
// reference at that moment, this happens when the callback ends.
DesktopNotifications::~DesktopNotifications() = default;

Result<std::unique_ptr<DesktopNotifications>> DesktopNotifications::connect(DesktopNotificationsOptions options,
                                                                            ActionHandler on_action) {
  auto connection = connect_private_bus(G_BUS_TYPE_SESSION, options.bus_address);
  if (!connection.ok()) {
    const bool address = connection.error().step == PrivateBusError::Step::Address;
    return err(fmt::format("{}: {}", address ? "session bus address" : "session bus connection",
                           connection.error().message));
  }

  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->on_action = std::move(on_action);
  state->connection = connection->release();
  // The handler and connection are set before the first subscription, so a signal cannot find them
  // unset.
  state->action_subscription = state->subscribe(state, "ActionInvoked");
  state->closed_subscription = state->subscribe(state, "NotificationClosed");
  state->token_subscription = state->subscribe(state, "ActivationToken");
  return std::unique_ptr<DesktopNotifications>(new DesktopNotifications(std::move(state)));
}

Result<std::uint32_t> DesktopNotifications::show(const DesktopNotification& n) {
  const auto& options = state_->options;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The service expects one flat list of key, label, key, label, so two actions make four strings.
  for (const auto& [key, label] : n.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!options.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options.desktop_entry.c_str()));
  // The icon is sent only if its sizes agree: both sides from 1 to 4096 and four bytes per pixel,
  // so 64 by 64 needs exactly 16384 bytes. Otherwise the notification goes out without it.
  if (const auto& icon = options.icon;
      icon && icon->width > 0 && icon->height > 0 && icon->width <= 4096 && icon->height <= 4096 &&
      icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->rgba.data(), icon->rgba.size(), 1);
    // In order: width, height, bytes per row, alpha present, bits per sample, channels, pixels. A
    // row 64 pixels wide takes 256 bytes.
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", static_cast<gint32>(icon->width),
                                        static_cast<gint32>(icon->height), static_cast<gint32>(icon->width * 4), TRUE,
                                        8, 4, pixels));
  }
  // The 0 asks for a new notification instead of replacing one, the empty string names no icon,
  // and -1 leaves the expiry to the service. Both builders are consumed here and need no clearing.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", options.app_name.c_str(), 0u, "", n.summary.c_str(),
                                       n.body.c_str(), &actions, &hints, -1);

  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(state_->connection, kNotificationServiceName, kServicePath,
                                                kServiceInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms(options.notify_timeout), nullptr,
                                                &raw));
  if (!reply) return gerror("Notify", raw);
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  // The id is known only from the reply, so a failed send keeps nothing.
  state_->keep(id, n.extra);
  return id;
}

// Makes at most two bus queries, each limited by query_timeout, and looks at the GNOME settings
// only when the service is present or can be started and does not report itself inhibited.
NotificationServiceState DesktopNotifications::service_state() const {
  const State& s = *state_;
  GVariantPtr owned = s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", kNotificationServiceName), "(b)", G_DBUS_CALL_FLAGS_NONE);
  if (!owned) return NotificationServiceState::Unavailable;
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);

  if (has_owner) {
    // Do-not-disturb, where the service says so; asking must not start it.
    GVariantPtr inhibited =
        s.call(kNotificationServiceName, kServicePath, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", kServiceInterface, "Inhibited"), "(v)", G_DBUS_CALL_FLAGS_NO_AUTO_START);
    // A service without this property answers with an error, which arrives here as null and counts
    // as not inhibited.
    if (inhibited) {
      // The reply is a tuple holding a variant, so two steps lead to the value; its type is
      // checked because a variant can hold anything.
      GVariantPtr value(g_variant_get_child_value(inhibited.get(), 0));
      GVariantPtr inner(g_variant_get_variant(value.get()));
      if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get()))
        return NotificationServiceState::Disabled;
    }
  } else {
    // A name without an owner is still usable if the bus can start its service on demand.
    GVariantPtr names = s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListActivatableNames", nullptr, "(as)", G_DBUS_CALL_FLAGS_NONE);
    if (!names) return NotificationServiceState::Unavailable;
    GVariantPtr list(g_variant_get_child_value(names.get(), 0));
    bool activatable = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* name = nullptr;
    while (!activatable && g_variant_iter_next(&iter, "&s", &name))
      activatable = std::strcmp(name, kNotificationServiceName) == 0;
    if (!activatable) return NotificationServiceState::Unavailable;
  }
  return gnome_allows_notifications(s.options.desktop_entry) ? NotificationServiceState::Enabled
                                                              : NotificationServiceState::Disabled;
}

// Counts entries still waiting for an action or a close signal; those dropped by the limit are no
// longer included.
std::size_t DesktopNotifications::kept() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept.size();
}

}  // namespace vaxo
