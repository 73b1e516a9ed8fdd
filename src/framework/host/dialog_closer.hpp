#pragma once
// Lets whoever asked for a dialog close it again: the dialog's side says how
// it closes once it is shown, and close() closes it as if the user had
// cancelled it (a message dialog answers no, a file dialog nothing). A close
// that comes before the dialog shows closes it as soon as it does.
//
// Platform-free and thread-safe; the closing itself always runs on the main
// thread.

#include <functional>
#include <mutex>

namespace vaxo {

class DialogCloser {
 public:
  // Any thread.
  void close();
  // Main thread, by the dialog's side once it shows: `how` closes it. Runs at
  // once when close() came first.
  void when_closed(std::function<void()> how);
  // Whether close() was called.
  bool closed();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> how_;
};

}  // namespace vaxo
