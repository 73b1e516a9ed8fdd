/*
 * Lets a test see what a client sends over D-Bus. Construction starts a thread that connects,
 * exports the object, asks for the name and then runs a main loop; the constructor returns once
 * that set-up has ended, even if it failed, so owns_name() tells whether it worked. Calls are
 * handled on that thread and gathered in a list that the test copies out under the same mutex.
 * Destruction quits the loop and joins the thread, which closes its own connection.
 */
#pragma once
// A desktop service played by the test: one object on a bus, served by a
// thread of its own, owning its well-known name. It records every method call
// (and answers it with nothing) or refuses every call.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_ref.hpp"

namespace vaxo {

class StandInService {
 public:
  struct Call {
    std::string method;
    std::string sender;
    GVariantPtr parameters;
  };

  StandInService(const std::string& address, std::string name, std::string path, std::string xml, bool refuse = false)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), refuse_(refuse) {
    // Started in the body because serve() uses the mutex and condition variable, which are
    // declared after thread_ and so constructed later.
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~StandInService() {
    {
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  // Needs no lock: owned_ is written before ready_ is set under the mutex, and the constructor has
  // waited for ready_.
  bool owns_name() const { return owned_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (auto& c : calls_) out.push_back({c.method, c.sender, GVariantPtr(g_variant_ref(c.parameters.get()))});
    return out;
  }

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInService*>(data);
    // A refused call is not recorded, so calls() stays empty in this mode.
    if (self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({method, sender ? sender : "", GVariantPtr(g_variant_ref(parameters))});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's calls to the context that was thread-default at its registration,
    // so this comes first; otherwise the loop below would not see them.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    if (connection && node) {
      // Registered before the name is requested, so whoever finds the name owned can already reach
      // the object.
      g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Without queueing, a name held by another connection gives 3 here and leaves owned_
        // false.
        owned_ = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the unref, so the destructor cannot quit a freed loop.
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const std::string name_, path_, xml_;
  const bool refuse_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
};

}  // namespace vaxo
