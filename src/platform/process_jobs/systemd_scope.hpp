#pragma once
// A cgroup the program may write to, from the user's systemd manager: a
// transient scope unit with Delegate=yes, started over D-Bus with the
// program's own pid in it (what terminal emulators do for each tab). Once the
// manager has started the scope, the pid's cgroup is the scope's group, and
// the delegation lets the program make child groups in it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vaxo {

struct DelegatedScopeRequest {
  // D-Bus address of the bus the manager is on; none: the session bus.
  std::optional<std::string> bus_address;
  std::string unit_name;  // ends with ".scope"
  pid_t pid = 0;
  // Bound on the call and on the manager finishing its start job.
  std::chrono::milliseconds timeout{5000};
};

// org.freedesktop.systemd1.Manager.StartTransientUnit(unit, "fail",
// [PIDs=[pid], Delegate=true, CollectMode="inactive-or-failed"], []), then
// waits for the start job's JobRemoved with result "done". Error: what failed.
Status start_delegated_scope(const DelegatedScopeRequest& request);

}  // namespace vaxo
