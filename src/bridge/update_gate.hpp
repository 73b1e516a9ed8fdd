#pragma once
// The process-wide gate between mutating work and update installation.
// Mutating operations hold an UpdateOperationGuard while they run; an admitted
// installation refuses new operations; an unconfirmed command stop blocks
// installation for the rest of the process. Nothing else is locked while the
// gate's lock is held.

#include <cstdint>
#include <string>

#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace vaxo {

class DesktopUpdateGate;

// One active-operation slot; released exactly once when destroyed. Move-only.
class [[nodiscard]] UpdateOperationGuard {
 public:
  UpdateOperationGuard(UpdateOperationGuard&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  UpdateOperationGuard& operator=(UpdateOperationGuard&& o) noexcept;
  UpdateOperationGuard(const UpdateOperationGuard&) = delete;
  UpdateOperationGuard& operator=(const UpdateOperationGuard&) = delete;
  ~UpdateOperationGuard();

 private:
  friend class DesktopUpdateGate;
  explicit UpdateOperationGuard(DesktopUpdateGate* gate) : gate_(gate) {}
  DesktopUpdateGate* gate_;
};

class DesktopUpdateGate {
 public:
  struct Snapshot {
    std::uint64_t active_operations = 0;
    bool installing = false;
    bool stop_unconfirmed = false;
  };

  DesktopUpdateGate() = default;
  DesktopUpdateGate(const DesktopUpdateGate&) = delete;
  DesktopUpdateGate& operator=(const DesktopUpdateGate&) = delete;

  Result<UpdateOperationGuard> begin_update_guarded_operation();
  void mark_stop_unconfirmed();
  Status begin_update_install();
  void end_update_install();

  Snapshot snapshot();
  // Tests only: leaves the lock poisoned, as a holder failing inside it would.
  void poison_for_test();

 private:
  friend class UpdateOperationGuard;
  void end_update_guarded_operation();

  PoisonMutex<Snapshot> state_;
};

// The process-wide gate. Created on first use and never destroyed, so that
// threads still running at exit can release their slots.
DesktopUpdateGate& desktop_update_gate();

inline Result<UpdateOperationGuard> begin_update_guarded_operation() {
  return desktop_update_gate().begin_update_guarded_operation();
}

inline constexpr const char* kUpdateStateUnavailable = "Desktop update state unavailable";
inline constexpr const char* kUpdateInstalling = "Desktop is installing an update. Reopen the app before retrying.";
inline constexpr const char* kUpdateAlreadyInstalling = "An update is already being installed.";
inline constexpr const char* kUpdateStopUnconfirmed =
    "Desktop could not confirm a command stopped. Updates are blocked for this session. Finish or close any "
    "remaining commands, then close and reopen Desktop before updating.";
inline constexpr const char* kUpdateOperationsActive =
    "Desktop will not install while commands, terminal sessions, or file operations are active. Your current work "
    "has not been stopped. To finish it first, choose Later, then Help > Check for Updates.";

}  // namespace vaxo
