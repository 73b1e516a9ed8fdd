#pragma once
// A stand-in for the desktop's notification service
// (org.freedesktop.Notifications) on a private bus, served from a thread with
// its own main context. It records every Notify call, can refuse them, reports
// do-not-disturb through its "Inhibited" property, and emits the service's
// signals on demand.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vaxo::testing {

struct ReceivedNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label ...
  std::optional<std::string> desktop_entry;
  std::optional<std::pair<int, int>> image_size;  // "image-data" width, height
  std::int32_t expire_timeout = 0;
};

class StandInNotificationService {
 public:
  explicit StandInNotificationService(const std::string& bus_address);
  ~StandInNotificationService();
  StandInNotificationService(const StandInNotificationService&) = delete;
  StandInNotificationService& operator=(const StandInNotificationService&) = delete;

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  void set_refusing(bool refusing);
  void set_inhibited(bool inhibited);

  std::vector<ReceivedNotification> received() const;
  // Waits (bounded) until `n` notifications were received.
  bool wait_received(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10));

  // The service's signals, sent to every listener, flushed before returning.
  void emit_action(std::uint32_t id, const std::string& action_key);
  void emit_closed(std::uint32_t id, std::uint32_t reason = 2);

 private:
  void serve(const std::string& address, std::promise<std::string>* ready);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self);
  void emit(const char* signal, GVariant* parameters);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string problem_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool refusing_ = false;
  bool inhibited_ = false;
  std::uint32_t next_id_ = 1;
  std::vector<ReceivedNotification> received_;
};

// Sends a signal that looks like the service's from a connection that does
// not own its name.
void emit_from_impostor(const std::string& bus_address, std::uint32_t id, const std::string& action_key);

}  // namespace vaxo::testing
