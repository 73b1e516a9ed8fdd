#pragma once
// The GTK main thread owns every window and web view. Other threads hand work
// to it here. Platform-free interface; the implementation posts to the GLib
// default main context.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace vaxo {

// Records the calling thread as the main thread (the application does this
// when it is built; tests that drive the main context do it themselves).
void mark_main_thread();
bool is_main_thread();

// Queues `fn` for the main thread's next main-loop turn. Never runs it inline.
// When the loop goes away without running it, `fn` is destroyed unrun.
void post_to_main_thread(std::function<void()> fn);

namespace detail {
// Fulfils a waiting caller once, either with the value or, when the posted
// function is destroyed unrun, with nothing.
template <class T>
struct MainThreadWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  void finish(std::optional<T> v) {
    std::lock_guard lock(mutex);
    if (done) return;
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
};

template <class T>
struct MainThreadDropGuard {
  std::shared_ptr<MainThreadWait<T>> wait;
  ~MainThreadDropGuard() {
    if (wait) wait->finish(std::nullopt);
  }
};
}  // namespace detail

// Runs `fn` on the main thread and returns its value: inline when the caller is
// the main thread, else posted and awaited. Absent when the main loop dropped it.
// Never call it from the main thread through a path that blocks the main thread.
template <class F, class T = std::invoke_result_t<F&>>
  requires(!std::is_void_v<T>)
std::optional<T> run_on_main_thread_and_wait(F fn) {
  if (is_main_thread()) return fn();
  auto wait = std::make_shared<detail::MainThreadWait<T>>();
  auto guard = std::make_shared<detail::MainThreadDropGuard<T>>();
  guard->wait = wait;
  post_to_main_thread([fn = std::move(fn), guard]() mutable {
    guard->wait->finish(fn());
  });
  guard.reset();
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
  return std::move(wait->value);
}

// The same for work without a value: true when it ran.
template <class F>
  requires std::is_void_v<std::invoke_result_t<F&>>
bool run_on_main_thread_and_wait(F fn) {
  return run_on_main_thread_and_wait([fn = std::move(fn)]() mutable {
           fn();
           return true;
         }).has_value();
}

}  // namespace vaxo
