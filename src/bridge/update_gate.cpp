/*
 * Keeps update installs and guarded operations apart: under one lock, an operation is refused
 * while an install runs, and an install is refused while operations are counted. A successful
 * begin returns a guard whose destruction gives its count back.
 */
#include "bridge/update_gate.hpp"

#include <stdexcept>
#include <utility>

namespace vaxo {

UpdateOperationGuard& UpdateOperationGuard::operator=(UpdateOperationGuard&& o) noexcept {
  if (this != &o) {
    if (gate_) gate_->end_update_guarded_operation();
    // Emptying the source keeps one slot from being counted down twice.
    gate_ = std::exchange(o.gate_, nullptr);
  }
  return *this;
}

UpdateOperationGuard::~UpdateOperationGuard() {
  if (gate_) gate_->end_update_guarded_operation();
}

Result<UpdateOperationGuard> DesktopUpdateGate::begin_update_guarded_operation() {
  auto s = state_.lock();
  if (s.poisoned()) return err(kUpdateStateUnavailable);
  if (s->installing) return err(kUpdateInstalling);
  ++s->active_operations;
  return UpdateOperationGuard(this);
}

void DesktopUpdateGate::end_update_guarded_operation() {
  // Poison is not checked here, so guards still give their slots back after a failure.
  auto s = state_.lock();
  if (s->active_operations > 0) --s->active_operations;
}

void DesktopUpdateGate::mark_stop_unconfirmed() { state_.lock()->stop_unconfirmed = true; }

Status DesktopUpdateGate::begin_update_install() {
  auto s = state_.lock();
  if (s.poisoned()) return err(kUpdateStateUnavailable);
  if (s->installing) return err(kUpdateAlreadyInstalling);
  // Tested before the count: with two operations active and this flag set, the caller gets the
  // unconfirmed-stop error.
  if (s->stop_unconfirmed) return err(kUpdateStopUnconfirmed);
  if (s->active_operations > 0) return err(kUpdateOperationsActive);
  s->installing = true;
  return {};
}

void DesktopUpdateGate::end_update_install() { state_.lock()->installing = false; }

DesktopUpdateGate::Snapshot DesktopUpdateGate::snapshot() { return *state_.lock(); }

void DesktopUpdateGate::poison_for_test() {
  try {
    auto s = state_.lock();
    // Unwinding past the held guard is what poisons the lock.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

DesktopUpdateGate& desktop_update_gate() {
  // Never deleted, so guards destroyed during program exit still find a live gate.
  static DesktopUpdateGate* gate = new DesktopUpdateGate();
  return *gate;
}

}  // namespace vaxo
