// The logind sleep inhibitor over a real D-Bus: a private bus daemon started by
// the test, with a small stand-in for org.freedesktop.login1 that hands out one
// end of a pipe per Inhibit call and keeps the other. The inhibitor is held
// while the handed-out end is open; its closing shows as a hang-up here.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "keep_awake_fakes.hpp"
#include "fixtures/private_bus.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/power_inhibit.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using keep_awake_fakes::kEventDeadline;
using keep_awake_fakes::LogCapture;

// org.freedesktop.login1 on the private bus.
class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
  };

  explicit FakeLogind(const std::string& address)
      : object_(address, {"org.freedesktop.login1", "/org/freedesktop/login1", kIntrospection},
                [this](const char* method, const char*, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  on_call(method, parameters, invocation);
                }) {
    if (!object_.problem().empty()) ADD_FAILURE() << "fake logind: " << object_.problem();
  }

  bool ok() const { return object_.problem().empty(); }
  void set_refusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  // Waits (bounded) until `n` Inhibit calls have been answered.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventDeadline, [&] { return kept_.size() >= n; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Our end of the pipe handed out by the i-th granted call.
  int kept_end(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return kept_.at(i).get();
  }

 private:
  static constexpr const char* kIntrospection =
      "<node>"
      "  <interface name='org.freedesktop.login1.Manager'>"
      "    <method name='Inhibit'>"
      "      <arg type='s' name='what' direction='in'/>"
      "      <arg type='s' name='who' direction='in'/>"
      "      <arg type='s' name='why' direction='in'/>"
      "      <arg type='s' name='mode' direction='in'/>"
      "      <arg type='h' name='pipe_fd' direction='out'/>"
      "    </method>"
      "  </interface>"
      "</node>";

  void on_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::unique_lock lock(mutex_);
    calls_.push_back({what, who, why, mode});
    if (refusing_) {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* handed = g_unix_fd_list_new();
    g_unix_fd_list_append(handed, ends[1], nullptr);  // duplicates it
    ::close(ends[1]);
    kept_.emplace_back(ends[0]);
    changed_.notify_all();
    lock.unlock();
    // The list's copy is closed once the reply has gone out; from then on only
    // the caller holds the write end.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), handed);
    g_object_unref(handed);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool refusing_ = false;
  std::vector<Call> calls_;
  std::vector<UniqueFd> kept_;
  BusObject object_;  // last: its thread stops before the state goes
};

// True once every holder of the pipe's other end has closed it.
bool hung_up(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0 && (p.revents & POLLHUP)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

class LogindInhibitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "the private bus did not start";
    logind_.emplace(bus_.address());
    ASSERT_TRUE(logind_->ok());
  }
  LogindInhibitOptions options() const {
    LogindInhibitOptions o;
    o.bus_address = bus_.address();
    return o;
  }

  PrivateBus bus_;
  std::optional<FakeLogind> logind_;
};

TEST_F(LogindInhibitor, HoldsTheHandedOutDescriptorUntilReleased) {
  LogindPowerInhibitor inhibitor(options());
  Status acquired = inhibitor.acquire();
  ASSERT_TRUE(acquired.ok()) << acquired.error();
  ASSERT_TRUE(logind_->wait_calls(1));
  const auto calls = logind_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep");
  EXPECT_EQ(calls[0].who, "Orvane Dazorari");
  EXPECT_EQ(calls[0].why, "Agent activity is running");
  EXPECT_EQ(calls[0].mode, "block");

  const int kept = logind_->kept_end(0);
  EXPECT_FALSE(hung_up(kept, 50ms)) << "the inhibitor is not held";
  ASSERT_TRUE(inhibitor.acquire().ok());  // already held: no second call
  EXPECT_EQ(logind_->calls().size(), 1u);

  inhibitor.release();
  EXPECT_TRUE(hung_up(kept, kEventDeadline)) << "the inhibitor was not given back";
  EXPECT_FALSE(inhibitor.held());
}

TEST_F(LogindInhibitor, RefusalsAreErrorsAndHoldNothing) {
  PrivateBus empty_bus;  // no logind on it
  ASSERT_FALSE(empty_bus.address().empty());
  logind_->set_refusing(true);

  struct Case {
    const char* name;
    std::string address;
    const char* error_mentions;
  };
  const Case cases[] = {
      {"logind refuses", bus_.address(), "Permission denied"},
      {"no logind on the bus", empty_bus.address(), "org.freedesktop.login1"},
      {"no bus at the address", "unix:path=" + (bus_.dir() / "absent").string(), "bus connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogindInhibitOptions o;
    o.bus_address = c.address;
    o.call_timeout = 5s;
    LogindPowerInhibitor inhibitor(o);
    Status acquired = inhibitor.acquire();
    ASSERT_FALSE(acquired.ok());
    EXPECT_NE(acquired.error().find(c.error_mentions), std::string::npos) << acquired.error();
    EXPECT_FALSE(inhibitor.held());
    inhibitor.release();  // harmless
  }
}

// The production worker on its own thread with the real clock: it holds the
// inhibitor while a command runs, gives it back when the (shortened) grace
// period after the command has run out, and again at exit before it
// acknowledges.
TEST_F(LogindInhibitor, WorkerHoldsItWhileWorkRunsAndReleasesAfterAndAtExit) {
  LogCapture logs;
  std::shared_ptr<KeepAwake> keep_awake =
      start_keep_awake(std::nullopt, std::make_unique<LogindPowerInhibitor>(options()), 200ms);
  AgentActivitySink activity = keep_awake_activity_sink(*keep_awake);

  activity(AgentActivity::Started);
  ASSERT_TRUE(logind_->wait_calls(1));
  const int first = logind_->kept_end(0);
  EXPECT_FALSE(hung_up(first, 50ms));
  activity(AgentActivity::Ended);
  EXPECT_TRUE(hung_up(first, kEventDeadline));

  activity(AgentActivity::Started);
  ASSERT_TRUE(logind_->wait_calls(2));
  const int second = logind_->kept_end(1);
  EXPECT_FALSE(hung_up(second, 50ms));
  ASSERT_TRUE(release_keep_awake_at_exit(*keep_awake, kEventDeadline));
  // Released before the acknowledgement.
  EXPECT_TRUE(hung_up(second, 0ms));

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO Desktop keep-awake acquired for Agent activity",
                              "INFO Desktop keep-awake released after Agent activity ended",
                              "INFO Desktop keep-awake acquired for Agent activity",
                              "INFO Desktop keep-awake released at exit",
                          }));
}

// Where there is no logind (a container, CI), the worker backs off and the
// rest carries on: the preference still saves and exit still completes.
TEST(KeepAwakeWithoutLogind, BacksOffAndExitStillCompletes) {
  TempDir dir;
  LogCapture logs;
  LogindInhibitOptions o;
  o.bus_address = "unix:path=" + (dir.path() / "no-bus").string();
  std::shared_ptr<KeepAwake> keep_awake = start_keep_awake(dir.path(), std::make_unique<LogindPowerInhibitor>(o));
  keep_awake_activity_sink(*keep_awake)(AgentActivity::Ping);
  EXPECT_TRUE(logs.wait_for(
      "WARN Desktop keep-awake unavailable (execution_state_rejected); attempt 1, retrying in 5s"));

  Result<bool> saved = set_keep_awake_enabled(true, *keep_awake, false);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(*saved);

  // Within the exit sequence's own 1 s.
  EXPECT_TRUE(release_keep_awake_at_exit(*keep_awake));
}

}  // namespace
}  // namespace vaxo
