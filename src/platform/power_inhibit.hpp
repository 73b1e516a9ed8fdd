#pragma once
// Keeping the machine from sleeping while agent work runs. systemd-logind hands
// out sleep inhibitors as file descriptors: the inhibitor holds for as long as
// the descriptor is open, and closing it gives it back. The display may still
// turn off: only sleep is inhibited.

#include <chrono>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// What the keep-awake worker needs of the platform. Only one thread uses an
// instance; it is not thread-safe.
class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // Takes the sleep inhibitor. The error describes why the system refused
  // (no bus, no logind, access denied). Acquiring while held is a no-op.
  virtual Status acquire() = 0;
  // Gives the inhibitor back. A no-op when nothing is held.
  virtual void release() = 0;
};

struct LogindInhibitOptions {
  // D-Bus address of the bus logind is on; absent: the system bus.
  std::optional<std::string> bus_address;
  std::string who = "Orvane Dazorari";
  std::string why = "Agent activity is running";
  // Bound on the Inhibit call.
  std::chrono::milliseconds call_timeout{10000};
};

// org.freedesktop.login1.Manager.Inhibit("sleep", who, why, "block"). Each
// acquisition uses its own short-lived bus connection: the inhibitor lives in
// the returned descriptor, not in the connection, and no connection is left to
// notice a bus restart in between.
class LogindPowerInhibitor final : public PowerInhibitor {
 public:
  explicit LogindPowerInhibitor(LogindInhibitOptions options = {});
  ~LogindPowerInhibitor() override;
  LogindPowerInhibitor(const LogindPowerInhibitor&) = delete;
  LogindPowerInhibitor& operator=(const LogindPowerInhibitor&) = delete;

  Status acquire() override;
  void release() override;
  bool held() const { return fd_.valid(); }

 private:
  LogindInhibitOptions options_;
  UniqueFd fd_;
};

}  // namespace vaxo
