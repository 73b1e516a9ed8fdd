/*
 * Exercises four small building blocks against the real system: replacing a file through a
 * temporary and a rename, a mutex that remembers a holder leaving by exception, a watched value
 * with versions and a pollable descriptor, and the choice of the app data folder. The file tests
 * each work in their own temporary folder and compare its whole listing, so a stray temporary
 * fails them as surely as wrong content. The watch tests use real threads and deadlines. The
 * folder test changes the process environment and relies on a guard to put it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "support/poison_mutex.hpp"
#include "support/unique_fd.hpp"
#include "support/watch.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no specified order; callers compare against a list sorted
// the same way.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplacesAndLeavesNoTemporaryBehind) {
  TempDir dir;
  fs::path dest = dir.path() / "state.json";
  ASSERT_TRUE(replace_file_atomically(dest, "first", unique_temp_name(".state-", ".tmp")).ok());
  ASSERT_TRUE(replace_file_atomically(dest, "second", unique_temp_name(".state-", ".tmp")).ok());
  EXPECT_EQ(read_all(dest), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFile, RemovesLeftoversOfItsOwnTemporaryNamesOnly) {
  TempDir dir;
  fs::path dest = dir.path() / "state.json";
  const std::string uuid = "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Left by writers killed before their rename, and names that only look alike.
  for (const std::string& name : std::vector<std::string>{".state-" + uuid + ".tmp", ".state-" + uuid + ".tmp.keep", ".other-" + uuid + ".tmp",
                                 ".state-0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp", ".state-x.tmp", uuid}) {
    std::ofstream(dir.path() / name) << "left";
  }
  // Of the six names only the first, prefix plus lower-case uuid plus suffix, is removed; the
  // other five stay beside state.json.
  ASSERT_TRUE(replace_file_atomically(dest, "new", unique_temp_name(".state-", ".tmp")).ok());
  EXPECT_EQ(read_all(dest), "new");
  std::vector<std::string> kept{".other-" + uuid + ".tmp", ".state-" + uuid + ".tmp.keep",
                                ".state-0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp", ".state-x.tmp", uuid, "state.json"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);

  // A temporary that a writer still holds is not a leftover; once its writer
  // is gone (the kernel drops the lock) it is.
  const std::string held = ".state-1a2b3c4d-0000-4000-8000-000000000001.tmp";
  std::ofstream(dir.path() / held) << "writing";
  {
    // A flock lock belongs to the open file description, so a read-only descriptor can hold
    // LOCK_EX and conflicts even with another open in this same process.
    UniqueFd writer(::open((dir.path() / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
    ASSERT_TRUE(replace_file_atomically(dest, "newer", unique_temp_name(".state-", ".tmp")).ok());
    EXPECT_TRUE(fs::exists(dir.path() / held));
  }
  ASSERT_TRUE(replace_file_atomically(dest, "newest", unique_temp_name(".state-", ".tmp")).ok());
  // The held name is absent from the expected list, so equality proves it was removed this time.
  EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(AtomicFile, FailureRemovesTemporaryAndKeepsDestination) {
  TempDir dir;
  // A folder at the destination: rename fails after the temporary was written.
  fs::path dest = dir.path() / "state.json";
  fs::create_directory(dest);
  auto r = replace_file_atomically(dest, "x", ".tmp-1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(dest));
  // A temporary name that already exists (even as a link) is never reused.
  fs::path plain = dir.path() / "plain";
  // The link dangles, so an existence check that follows links would find nothing there; the call
  // must fail all the same.
  fs::create_symlink("/nonexistent-target", dir.path() / ".taken");
  EXPECT_FALSE(replace_file_atomically(plain, "x", ".taken").ok());
  EXPECT_FALSE(fs::exists(plain));
  // Missing folder.
  EXPECT_FALSE(replace_file_atomically(dir.path() / "missing" / "f", "x", ".t").ok());
}

TEST(PoisonMutex, UnwindingHolderPoisons) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    // The guard is destroyed during unwinding, before the handler is entered, and that is what
    // marks the mutex.
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  // Poisoning does not refuse the lock: the guard reports it, and the 2 stored earlier is still
  // readable.
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(Watch, EveryWaiterSeesTheChangeAndDeadlinesHold) {
  Watch<int> w(0);
  EXPECT_FALSE(w.wait_until([](int v) { return v == 1; }, SteadyClock::now() + 20ms).has_value());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // A waiter that starts after the set finds 7 already there, so the count is 4 in either order.
    // The 10s limit turns a lost wake-up into a failure instead of a hang.
    waiters.emplace_back([&] {
      if (w.wait_until([](int v) { return v == 7; }, SteadyClock::now() + 10s)) ++woken;
    });
  }
  auto [value, version] = w.snapshot();
  EXPECT_EQ(value, 0);
  w.set(7);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  // The version was taken before the set, so the change counts as new although it has already
  // happened.
  auto changed = w.wait_changed(version, SteadyClock::now() + 1s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->first, 7);
  // The value is 7, so the callback declines and the version stays just one past the snapshot.
  EXPECT_FALSE(w.modify_if([](int& v) { return v == 0; }));
  EXPECT_EQ(w.version(), version + 1);
}

TEST(Watch, SubscriptionFdWakesPoll) {
  Watch<int> w(0);
  auto sub = w.subscribe();
  ASSERT_TRUE(sub);
  pollfd p{sub->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread setter([&] { w.set(3); });
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  // Joined before draining, so that the set has finished and cannot signal again before the last
  // poll.
  setter.join();
  sub->drain();
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(w.get(), 3);
}

// Restores one environment variable on scope exit. The old value is copied because setenv may
// invalidate what getenv returned; the name is kept as a bare pointer and must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> old_;
};

TEST(Folders, AppDataFollowsXdgThenHome) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  // A null pointer stands for an unset variable. A relative path counts as unusable: "relative"
  // falls through to HOME, and "rel" as HOME leaves no folder at all.
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data", "/home/u", "/data/com.vaxo.security"},
      {"relative", "/home/u", "/home/u/.local/share/com.vaxo.security"},
      {"", "/home/u", "/home/u/.local/share/com.vaxo.security"},
      {nullptr, "/home/u", "/home/u/.local/share/com.vaxo.security"},
      {nullptr, "rel", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
    else unsetenv("XDG_DATA_HOME");
    if (c.home) setenv("HOME", c.home, 1);
    else unsetenv("HOME");
    auto got = app_data_folder();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace vaxo
