/*
 * Pairs close() with when_closed() in either order: under one mutex, whichever comes second gets
 * the callback run.
 */
#include "framework/host/dialog_closer.hpp"

#include "framework/main_thread.hpp"

namespace vaxo {

void DialogCloser::close() {
  std::function<void()> how;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    how = std::move(how_);
  }
  // Nothing registered yet: when_closed() will find closed_ set and run its callback at once.
  if (!how) return;
  if (is_main_thread())
    how();
  else
    post_to_main_thread(std::move(how));
}

void DialogCloser::when_closed(std::function<void()> how) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      how_ = std::move(how);
      return;
    }
  }
  how();
}

bool DialogCloser::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vaxo
