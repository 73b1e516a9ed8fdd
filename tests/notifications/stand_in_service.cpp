/*
 * Runs a notification service on a bus, using a thread with its own GLib main context, so code
 * under test can talk to it over real D-Bus. The constructor blocks until serve has either taken
 * the service name or stored a problem, and the destructor ends the loop and joins the thread.
 * Incoming calls are handled on that thread, while callers read the recorded notifications and
 * switch the refusing and inhibited flags from their own threads, with mutex_ guarding this shared
 * state. Signals go out from the caller's thread over the same connection, except the impostor's,
 * which use a separate one.
 */
#include "stand_in_service.hpp"

#include <cstring>

namespace vaxo::testing {

namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.freedesktop.Notifications'>"
    "    <method name='Notify'>"
    "      <arg type='s' name='app_name' direction='in'/>"
    "      <arg type='u' name='replaces_id' direction='in'/>"
    "      <arg type='s' name='app_icon' direction='in'/>"
    "      <arg type='s' name='summary' direction='in'/>"
    "      <arg type='s' name='body' direction='in'/>"
    "      <arg type='as' name='actions' direction='in'/>"
    "      <arg type='a{sv}' name='hints' direction='in'/>"
    "      <arg type='i' name='expire_timeout' direction='in'/>"
    "      <arg type='u' name='id' direction='out'/>"
    "    </method>"
    "    <property name='Inhibited' type='b' access='read'/>"
    "    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "  </interface>"
    "</node>";

GDBusConnection* connect_to(const std::string& address, GError** error) {
  // Opens a private connection rather than the shared one, so each caller has its own unique bus
  // name and can close it without affecting others. The message-bus flag makes GDBus perform the
  // Hello exchange that assigns that name. Returns null on failure; otherwise the caller owns the
  // reference.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace

StandInNotificationService::StandInNotificationService(const std::string& bus_address) {
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // The address is copied, but the promise is captured by reference and lives on this stack frame,
  // so the constructor has to wait for the result before returning.
  thread_ = std::thread([this, bus_address, &ready] { serve(bus_address, &ready); });
  // This wait also makes the context_, loop_ and connection_ set by the thread visible to the
  // constructing thread.
  problem_ = started.get();
}

StandInNotificationService::~StandInNotificationService() {
  // After a failed start, serve skips the loop and releases loop_ and context_ itself, so the quit
  // source below must not touch them.
  if (!ok()) {  // the thread has already finished
    thread_.join();
    return;
  }
  // Quitting goes through a source because a direct g_main_loop_quit could arrive before
  // g_main_loop_run starts and be lost. A source attached to context_ stays pending until the loop
  // dispatches it.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
}

void StandInNotificationService::serve(const std::string& address, std::promise<std::string>* ready) {
  context_ = g_main_context_new();
  // GDBus delivers method calls to the context that is thread-default at registration, so this
  // must precede registering the object.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);

  GError* error = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::string problem;
  connection_ = connect_to(address, &error);
  if (connection_) {
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInNotificationService::on_call,
                                                &StandInNotificationService::on_get_property, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name owned
    // also finds the object there.
    registration = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                     node->interfaces[0], &vtable, this, nullptr, &error);
  }
  if (registration) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      // Answer 1 means this connection is now the primary owner. If another connection holds the
      // name, the bus answers 3 and the problem reads "name not granted: 3".
      if (answer != 1) problem = "name not granted: " + std::to_string(answer);
    }
  }
  // A failed step leaves its result null or zero, which skips the later ones, so at most one error
  // is set here.
  if (error) {
    problem = error->message;
    g_error_free(error);
  }
  // The result has to be published before the loop runs, or the constructor would wait forever.
  // The promise belongs to the constructor's frame and is not used after this.
  ready->set_value(problem);
  if (problem.empty()) g_main_loop_run(loop_);

  if (registration) g_dbus_connection_unregister_object(connection_, registration);
  if (node) g_dbus_node_info_unref(node);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // Dispatches what unregistering and closing left ready, without blocking, before the context is
  // released.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void StandInNotificationService::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<StandInNotificationService*>(self_ptr);
  if (std::strcmp(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  ReceivedNotification n;
  const gchar *app_name, *app_icon, *summary, *body;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  // The & formats borrow strings from parameters, so they are copied into n below. The actions
  // iterator and the hints reference are owned here and must be released.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &n.replaces_id, &app_icon, &summary, &body, &actions,
                &hints, &n.expire_timeout);
  n.app_name = app_name;
  n.app_icon = app_icon;
  n.summary = summary;
  n.body = body;
  const gchar* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
  g_variant_iter_free(actions);
  const gchar* entry = nullptr;
  if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
  // Yields null if the hint is absent or has another type, leaving image_size as it was. Only the
  // first two fields, width and height, are kept; the pixels are ignored.
  if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
    gint32 w, h;
    g_variant_get_child(image, 0, "i", &w);
    g_variant_get_child(image, 1, "i", &h);
    n.image_size = std::make_pair(w, h);
    g_variant_unref(image);
  }
  g_variant_unref(hints);

  std::unique_lock lock(self->mutex_);
  // A refused call is neither recorded nor given an id, and waiters are not woken.
  if (self->refusing_) {
    lock.unlock();
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                               "refused by the stand-in");
    return;
  }
  // Taking the id and appending under one lock keeps received_ in id order. A non-zero replaces_id
  // is only recorded: the call still gets a fresh id and adds an entry.
  n.id = self->next_id_++;
  const std::uint32_t id = n.id;
  self->received_.push_back(std::move(n));
  self->changed_.notify_all();
  lock.unlock();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

GVariant* StandInNotificationService::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                      const gchar* name, GError** error, gpointer self_ptr) {
  auto* self = static_cast<StandInNotificationService*>(self_ptr);
  if (std::strcmp(name, "Inhibited") != 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
  std::lock_guard lock(self->mutex_);
  return g_variant_new_boolean(self->inhibited_);
}

void StandInNotificationService::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
}

void StandInNotificationService::set_inhibited(bool inhibited) {
  std::lock_guard lock(mutex_);
  inhibited_ = inhibited;
}

// Returns a copy, so the caller can inspect it while further calls arrive.
std::vector<ReceivedNotification> StandInNotificationService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Counts everything recorded so far, not just new arrivals: to await a second notification, pass
// 2. Returns at once if enough are there, and false if the time runs out first.
bool StandInNotificationService::wait_received(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return received_.size() >= n; });
}

// The null destination broadcasts the signal, and emitting consumes the floating parameters. The
// flush blocks until the message is written out. Needs a successful start, since connection_ is
// otherwise null or already released.
void StandInNotificationService::emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", signal, parameters, nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void StandInNotificationService::emit_action(std::uint32_t id, const std::string& action_key) {
  emit("ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
}

void StandInNotificationService::emit_closed(std::uint32_t id, std::uint32_t reason) {
  emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

// Sends the same path, interface and signal as the real service, but from a connection that never
// requests the service name, so only the sender tells them apart. If connecting fails, it returns
// without emitting anything.
void emit_from_impostor(const std::string& bus_address, std::uint32_t id, const std::string& action_key) {
  GDBusConnection* c = connect_to(bus_address, nullptr);
  if (!c) return;
  g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, action_key.c_str()), nullptr);
  // A round trip to the bus: once answered, the bus has routed the signal, so
  // it reaches listeners before anything the service sends afterwards.
  if (GVariant* id_reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr))
    g_variant_unref(id_reply);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace vaxo::testing
