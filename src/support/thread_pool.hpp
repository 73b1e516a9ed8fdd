#pragma once
// Threads for work that would otherwise start a thread of its own: a finished
// task's thread stays parked for the next one, so most tasks skip the thread
// start. No task ever waits for another: when no thread is parked, a new one
// starts. At most `keep_parked` threads stay parked, each for at most
// `park_time`; the rest end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vaxo {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t keep_parked = 4, std::chrono::milliseconds park_time = std::chrono::seconds(30));
  // Waits until every task that was started has returned, then ends the
  // parked threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `task` now, on a parked thread or on a new one. False (the task is
  // dropped) when no thread could be started or the pool is closing. A task
  // must not let an exception escape.
  bool run(std::function<void()> task);

  // Threads parked now, waiting for a task.
  std::size_t parked() const;

  // The process-wide pool; never destroyed, so its tasks may outlive main.
  static ThreadPool& shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vaxo
