/*
 * Asks the session's service manager over D-Bus to put an existing process into a new transient
 * scope unit with delegation, and blocks until the manager's job for it has ended. The call's
 * answer only names a queued job; success is decided by the JobRemoved signal carrying that job's
 * path. The subscription is therefore made before the request, and both share one wait record on
 * the caller's stack. A private main context, iterated by the calling thread itself, delivers the
 * signal, so no running main loop is needed.
 */
#include "platform/process_jobs/systemd_scope.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <memory>

#include "platform/glib_ref.hpp"
#include "platform/private_bus.hpp"

namespace vaxo {

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// The start job's end, as JobRemoved tells it.
struct JobWait {
  std::string job;           // the job's object path, once the call answered
  std::string early_path;    // JobRemoved seen before the answer (fast managers)
  std::string early_result;
  std::optional<std::string> result;
};

void on_job_removed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    gpointer data) {
  auto* wait = static_cast<JobWait*>(data);
  guint32 id = 0;
  const gchar* path = nullptr;
  const gchar* unit = nullptr;
  const gchar* result = nullptr;
  // g_variant_get needs a matching type, so a signal of another shape is dropped before it is
  // unpacked.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uoss)"))) return;
  // The "&" formats lend pointers into params, valid only during this call; what is kept is copied
  // into the record's strings.
  g_variant_get(params, "(u&o&s&s)", &id, &path, &unit, &result);
  if (wait->job.empty()) {
    wait->early_path = path;
    wait->early_result = result;
  } else if (wait->job == path) {
    wait->result = result;
  }
}

// Pushes a private main context for the calling thread while alive.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  // Runs on the thread that pushed the context, and before the member drops its reference.
  ~ThreadContext() { g_main_context_pop_thread_default(context_.get()); }
  GMainContext* get() const { return context_.get(); }

 private:
  ContextPtr context_;
};

}  // namespace

// The timeout applies separately to each manager call and to the wait for the job, so the whole
// can take longer than one timeout.
Status start_delegated_scope(const DelegatedScopeRequest& request) {
  ThreadContext context;  // signals are delivered here, not on anyone's main loop
  auto connected = connect_private_bus(G_BUS_TYPE_SESSION, request.bus_address);
  if (!connected.ok()) {
    const bool address = connected.error().step == PrivateBusError::Step::Address;
    return err(fmt::format("{}: {}", address ? "session bus address" : "bus connection", connected.error().message));
  }
  GObjectPtr<GDBusConnection> connection = std::move(connected.value());
  GError* raw = nullptr;

  JobWait wait;
  // The subscription is bound to the context that is the thread's default now, and holds a bare
  // pointer to `wait`, so it must end before this function returns.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection.get(), kManagerName, kManagerInterface, "JobRemoved", kManagerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_job_removed, &wait, nullptr);
  const int timeout_ms = static_cast<int>(request.timeout.count());
  // The manager sends its job signals to subscribed clients.
  GVariantPtr subscribed(g_dbus_connection_call_sync(connection.get(), kManagerName, kManagerPath, kManagerInterface,
                                                    "Subscribe", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    timeout_ms, nullptr, nullptr));

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a(sv)"));
  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", static_cast<guint32>(request.pid));
  g_variant_builder_add(&props, "(sv)", "PIDs", g_variant_builder_end(&pids));
  g_variant_builder_add(&props, "(sv)", "Delegate", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&props, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  // Building the arguments consumes `props`; the null stands for an empty list of auxiliary units.
  // Mode "fail" refuses the start if it conflicts with a job already queued.
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), kManagerName, kManagerPath, kManagerInterface, "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", request.unit_name.c_str(), "fail", &props, nullptr),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw));
  Status outcome;
  if (!reply) {
    outcome = gerror("StartTransientUnit", raw);
  } else {
    const gchar* job = nullptr;
    g_variant_get(reply.get(), "(&o)", &job);
    wait.job = job;
    if (wait.early_path == wait.job) wait.result = wait.early_result;
    // Monotonic time is in microseconds: a timeout count of 2000 adds 2,000,000, two seconds.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(request.timeout.count()) * 1000;
    while (!wait.result && g_get_monotonic_time() < deadline) {
      // The iteration below blocks until something is dispatched; this one-shot source wakes it
      // after about 50 ms, so the deadline is checked even when no signal comes.
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context.get());
      g_main_context_iteration(context.get(), TRUE);
      // When a signal ended the iteration first, the tick is still attached; destroying it keeps
      // ticks from piling up.
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    if (!wait.result) {
      outcome = err("the scope's start job did not finish in time");
    } else if (*wait.result != "done") {
      outcome = err(fmt::format("the scope's start job ended with \"{}\"", *wait.result));
    }
  }
  g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  // Runs what closing left queued while the context is still there to dispatch it.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  return outcome;
}

}  // namespace vaxo
