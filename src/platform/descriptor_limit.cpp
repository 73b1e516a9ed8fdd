#include "platform/descriptor_limit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/folder_entries.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

namespace {

// The soft limit the program was started with; 0: none remembered.
std::atomic<rlim_t> started_soft_limit{0};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t none = 0;
  if (!started_soft_limit.compare_exchange_strong(none, limit.rlim_cur)) return;  // raised already
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused only for a hard limit above what the kernel lets a process have
  // (nr_open); the limit found then stays, and there is nothing to give back.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) started_soft_limit.store(0);
}

void restore_descriptor_limit() {
  const rlim_t started = started_soft_limit.exchange(0);
  if (started == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = started < limit.rlim_max ? started : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<rlimit> child_descriptor_limit() {
  const rlim_t started = started_soft_limit.load();
  if (started == 0) return std::nullopt;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const rlim_t soft = started < limit.rlim_max ? started : limit.rlim_max;
  if (soft == limit.rlim_cur) return std::nullopt;
  limit.rlim_cur = soft;
  return limit;
}

void set_child_descriptor_limit(void* limit) { ::setrlimit(RLIMIT_NOFILE, static_cast<const rlimit*>(limit)); }

std::size_t free_descriptor_count() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  UniqueFd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::size_t open = 0;
  if (!each_folder_entry(dir.get(), [&](const char*) { ++open; })) return 0;
  // The listing's own descriptor is among those counted; it closes on return.
  open -= open > 0 ? 1 : 0;
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

bool descriptors_free(std::size_t count) {
  if (count == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < count) return false;
  // A new descriptor takes the lowest free number, so with the limit far off
  // the highest numbers are unused; poll() marks each unused one POLLNVAL.
  std::vector<pollfd> top(count);
  const rlim_t first = limit.rlim_cur - count;
  for (std::size_t i = 0; i < count; ++i) top[i] = {static_cast<int>(first + i), 0, 0};
  if (::poll(top.data(), top.size(), 0) >= 0) {
    bool all_unused = true;
    for (const pollfd& p : top) all_unused = all_unused && (p.revents & POLLNVAL);
    if (all_unused) return true;
  }
  return free_descriptor_count() >= count;
}

}  // namespace vaxo
