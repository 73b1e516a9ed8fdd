#include "support/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vaxo {

struct ThreadPool::State {
  State(std::size_t keep, std::chrono::milliseconds park) : keep_parked(keep), park_time(park) {}
  const std::size_t keep_parked;
  const std::chrono::milliseconds park_time;

  std::mutex mutex;
  std::condition_variable handed;  // a task was queued for a parked thread, or the pool closes
  std::condition_variable ended;   // a thread ended
  std::deque<std::function<void()>> queue;  // never longer than `parked`
  std::size_t parked = 0;
  std::size_t live = 0;
  bool closing = false;
};

namespace {

// Runs `task`, then parks for the next one while the pool wants parked threads.
void pool_worker(const std::shared_ptr<ThreadPool::State>& state, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // its captures go before the thread parks
    std::unique_lock lock(state->mutex);
    if (state->closing || state->parked >= state->keep_parked) break;
    ++state->parked;
    state->handed.wait_for(lock, state->park_time, [&] { return !state->queue.empty() || state->closing; });
    --state->parked;
    if (state->queue.empty()) break;
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
  std::lock_guard lock(state->mutex);
  --state->live;
  state->ended.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::size_t keep_parked, std::chrono::milliseconds park_time)
    : state_(std::make_shared<State>(keep_parked, park_time)) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->handed.notify_all();
  // Tasks already handed to parked threads still run.
  state_->ended.wait(lock, [&] { return state_->live == 0; });
}

bool ThreadPool::run(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return false;
    if (state_->parked > state_->queue.size()) {
      state_->queue.push_back(std::move(task));
      state_->handed.notify_one();
      return true;
    }
    ++state_->live;
  }
  try {
    std::thread(pool_worker, state_, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mutex);
    --state_->live;
    state_->ended.notify_all();
    return false;
  }
}

std::size_t ThreadPool::parked() const {
  std::lock_guard lock(state_->mutex);
  return state_->parked;
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool* const pool = new ThreadPool();
  return *pool;
}

}  // namespace vaxo
