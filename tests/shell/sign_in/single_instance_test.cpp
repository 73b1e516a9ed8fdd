// The single instance on real Unix sockets in a real private folder: who owns
// it, what a later launch hands over, and that stale sockets, hostile peers
// and other users get nothing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/instance_socket.hpp"
#include "shell/sign_in/single_instance.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = SingleInstanceClaim::Outcome;

// What an owner received, with a deadline to wait on.
class Received {
 public:
  // The handler keeps a pointer to this object, so a Received has to outlive the owner that calls
  // it. The tests declare it before the owner, which makes the owner go first at the end of the
  // scope.
  SecondLaunchHandler handler() {
    return [this](const SecondLaunch& launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(launch);
      changed_.notify_all();
    };
  }
  // Waits for at least `count` launches, so a surplus does not show here and tests that care check
  // the exact size afterwards. The condition is tested before sleeping, which means a launch
  // recorded before the call is not missed. False means the limit passed.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return launches_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can index it while the handler may still be
  // adding.
  std::vector<SecondLaunch> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each call builds a fresh value that names the same folder and instance, which is what lets an
  // owner and a later claim in one test meet. The limits may differ between the two sides.
  SingleInstanceSettings settings(std::chrono::milliseconds hand_over = 3s,
                                  std::chrono::milliseconds message_limit = 500ms) {
    SingleInstanceSettings s;
    s.folder = dir_.path() / "com.vaxo.security";
    s.name = "instance";
    s.hand_over_limit = hand_over;
    s.message_limit = message_limit;
    return s;
  }
  // Has to agree with the folder and name in settings(), since tests connect, listen or plant
  // objects at this path directly.
  fs::path socket() { return dir_.path() / "com.vaxo.security" / "instance.sock"; }

  // A launch that must become the owner and serve into `received`.
  std::unique_ptr<SingleInstance> own(Received& received, const SingleInstanceSettings& with = {}) {
    // An empty folder marks the default argument and stands for settings(); a caller that passes
    // its own settings must therefore fill in the folder.
    auto claim = SingleInstanceClaim::claim(with.folder.empty() ? settings() : with, {{"/usr/bin/vaxo"}, "/"});
    EXPECT_EQ(claim.outcome, Outcome::Owner) << claim.reason;
    // After a failed expectation there may be no owner to serve. The null pointer is then
    // returned, and callers assert on it before going on.
    if (claim.owner) claim.owner->serve(received.handler());
    return std::move(claim.owner);
  }

  // The framework builds a new fixture for each test, so no lock or socket carries over from one
  // test to the next.
  TempDir dir_;
};

TEST(SecondLaunchMessage, RoundTripsBytesAndRefusesMalformed) {
  // The arguments include an empty one and a lone 0xff byte, which is not valid UTF-8. Both must
  // survive, so the format may neither skip empty fields nor convert text.
  SecondLaunch launch{{"/opt/vaxo", "vevozir://auth?token=x&y=1", "", "caf\xc3\xa9 \xff"}, "/home/me/dir with space"};
  auto decoded = decode_second_launch(encode_second_launch(launch));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, launch.args);
  EXPECT_EQ(decoded->cwd, launch.cwd);

  const std::string good = encode_second_launch({{"/opt/vaxo"}, "/"});
  // In order: nothing, no tag, a good message without its last NUL, a tag and folder with no
  // arguments, and a foreign tag. The last two have explicit lengths because a plain literal would
  // end at its first NUL: 20 bytes of tag, a NUL, "/" and a NUL make 23.
  for (std::string bad : {std::string(), std::string("garbage"), good.substr(0, good.size() - 1),
                          std::string("vaxo-second-launch/1\0/\0", 23), std::string("other-tag\0/\0/opt/vaxo\0", 22)}) {
    EXPECT_FALSE(decode_second_launch(bad)) << bad;
  }
}

TEST(SecondLaunchMessage, CarriesAStartupIdOnlyWhenItLooksLikeOne) {
  const SecondLaunch base{{"/opt/vaxo", "vevozir://auth"}, "/srv"};
  // The limit is 512 bytes: 512 pass and 513 do not. A control character such as a newline or
  // 0x7f, or broken UTF-8, also costs the whole id; it is dropped, not trimmed or repaired.
  struct Case {
    std::string sent;
    std::string received;
    const char* tag;  // the version the message goes as
  } cases[] = {
      {"launcher-1-host-vaxo-0_TIME123", "launcher-1-host-vaxo-0_TIME123", "vaxo-second-launch/2"},
      {"caf\xc3\xa9-token", "caf\xc3\xa9-token", "vaxo-second-launch/2"},
      {std::string(512, 't'), std::string(512, 't'), "vaxo-second-launch/2"},
      // None, or none worth sending: the version every owner reads.
      {"", "", "vaxo-second-launch/1"},
      {std::string(513, 't'), "", "vaxo-second-launch/1"},
      {"id\nsecond-line", "", "vaxo-second-launch/1"},
      {"id\x7f", "", "vaxo-second-launch/1"},
      {"bad \xff utf-8", "", "vaxo-second-launch/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    SecondLaunch launch = base;
    launch.startup_id = c.sent;
    const std::string bytes = encode_second_launch(launch);
    // The tag is everything before the first NUL, so the version is checked on the raw bytes and
    // not through the decoder.
    EXPECT_EQ(bytes.substr(0, bytes.find('\0')), c.tag);
    auto decoded = decode_second_launch(bytes);
    // A rejected id must not cost the launch itself: the message still decodes, with arguments and
    // folder untouched.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->startup_id, c.received);
    EXPECT_EQ(decoded->args, base.args);
    EXPECT_EQ(decoded->cwd, base.cwd);
  }
  // A version 2 message from a launch that did not check its id: the id goes,
  // the arguments stay.
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs, where a plain literal would stop after the tag. The
  // fields are tag, id, folder and arguments; the escape byte 0x1b in the id is what gets it
  // refused.
  auto forged = decode_second_launch("vaxo-second-launch/2\0id\x1b[31m\0/srv\0/opt/vaxo\0"s);
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->startup_id, "");
  EXPECT_EQ(forged->args, std::vector<std::string>{"/opt/vaxo"});
  // A folder but no argument, an id alone, and an unknown version 3 whose fields would otherwise
  // be complete. Only the id is forgiven, the structure is not.
  for (const std::string& bad : {"vaxo-second-launch/2\0id\0/srv\0"s, "vaxo-second-launch/2\0id\0"s,
                                "vaxo-second-launch/3\0id\0/srv\0/opt/vaxo\0"s})
    EXPECT_FALSE(decode_second_launch(bad)) << bad;
}

// An owner that predates the startup id drops a version 2 message unanswered;
// the launch then hands over as version 1 and its arguments arrive once.
TEST_F(SingleInstanceTest, AnOlderOwnerGetsTheLaunchWithoutTheStartupId) {
  // The test plays the owner by hand, so it also prepares what an owner holds: a private folder,
  // the lock and a listening socket.
  fs::create_directories(settings().folder);
  fs::permissions(settings().folder, fs::perms::owner_all);
  // Two checks: the call worked, and it obtained the lock. `lock` stays alive to the end of the
  // test, so the claim below cannot become the owner and has to hand over.
  auto lock = try_lock_file(settings().folder / "instance.lock");
  ASSERT_TRUE(lock && *lock);
  // Listening starts before the thread and the claim, so a connection made before the first accept
  // waits in the kernel's queue and is not refused.
  auto listener = listen_unix_socket(socket());
  ASSERT_TRUE(listener) << listener.error();
  std::vector<std::string> messages;
  // Two rounds: the version 2 message gets no answer, the version 1 message does. Only this thread
  // touches `messages` until the join, so the vector needs no lock.
  std::thread older_owner([&] {
    for (int i = 0; i < 2; ++i) {
      // The descriptor closes at the end of each round. For the first message that close without
      // an answer is the refusal the launch has to recognise.
      UniqueFd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) return;
      std::string bytes;
      read_to_end(peer.get(), 64 * 1024, std::chrono::steady_clock::now() + 5s, bytes);
      messages.push_back(bytes);
      // 21 bytes cover the 20 of the tag and its NUL, so a longer version number that merely
      // begins with 1 would not match.
      if (bytes.starts_with(std::string("vaxo-second-launch/1\0", 21))) {
        // This one byte is the acknowledgement; a launch that receives it reports HandedOver.
        write_all_before(peer.get(), "\x06", std::chrono::steady_clock::now() + 5s);
        return;
      }
    }
  });
  SecondLaunch launch{{"/usr/bin/vaxo", "vevozir://auth?token=abc"}, "/srv/work", "launcher_TIME99"};
  auto second = SingleInstanceClaim::claim(settings(), launch);
  older_owner.join();
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.reason;
  ASSERT_EQ(messages.size(), 2u);
  auto first = decode_second_launch(messages[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->startup_id, "launcher_TIME99");
  // With the id cleared, encoding gives version 1. The second message must equal it byte for byte,
  // so nothing but the id was lost on the retry.
  launch.startup_id.clear();
  EXPECT_EQ(messages[1], encode_second_launch(launch));
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverItsArgumentsAndFolder) {
  Received received;
  auto owner = own(received);
  ASSERT_TRUE(owner);
  struct stat st{};
  // The mask removes the file type bits that st_mode also carries and leaves the permissions
  // alone.
  ASSERT_EQ(::stat(settings().folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SecondLaunch launch{{"/usr/bin/vaxo", "vevozir://auth?token=abc"}, "/srv/work", "launcher_TIME7"};
  auto second = SingleInstanceClaim::claim(settings(), launch);
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.reason;
  // The handler records the launch on its own time, so the test waits for it before it reads index
  // 0.
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches()[0].args, launch.args);
  EXPECT_EQ(received.launches()[0].cwd, "/srv/work");
  EXPECT_EQ(received.launches()[0].startup_id, "launcher_TIME7");
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedNeverObeyed) {
  // A crashed owner leaves its socket file; nobody listens on it and its lock is free.
  fs::create_directories(settings().folder);
  fs::permissions(settings().folder, fs::perms::owner_all);
  {
    // Closing a listening Unix socket does not remove its path, so leaving this scope produces
    // just the file a crash would leave.
    auto stale = listen_unix_socket(socket());
    ASSERT_TRUE(stale) << stale.error();
  }
  // Without the leftover file the rest would only test a first start.
  ASSERT_TRUE(fs::exists(socket()));
  Received received;
  auto owner = own(received);
  ASSERT_TRUE(owner);
  // The hand-over shows that the path now leads to the new owner's listener, not to the dead one.
  EXPECT_EQ(SingleInstanceClaim::claim(settings(), {{"/usr/bin/vaxo", "x"}, "/"}).outcome, Outcome::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceTest, LaunchesRacingGiveOneOwner) {
  // The launches are threads of one process, so the lock has to exclude separate opens within a
  // process as well, not just other processes.
  constexpr int kLaunches = 6;
  Received received;
  std::mutex mutex;
  std::vector<std::unique_ptr<SingleInstance>> owners;
  std::vector<Outcome> outcomes;
  std::vector<std::thread> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.emplace_back([&, i] {
      auto claim = SingleInstanceClaim::claim(settings(), {{"/usr/bin/vaxo", std::to_string(i)}, "/"});
      // Serving starts before anything else, because the other launches are already waiting for an
      // answer and their hand-over limit is running.
      if (claim.owner) claim.owner->serve(received.handler());
      std::lock_guard lock(mutex);
      outcomes.push_back(claim.outcome);
      // Moving the owner out keeps it alive after its thread ends. If it died with `claim`, a
      // slower launch could find the lock free and become a second owner.
      if (claim.owner) owners.push_back(std::move(claim.owner));
    });
  }
  // After the joins no thread writes to the vectors, so they are read without the mutex.
  for (auto& t : launches) t.join();
  EXPECT_EQ(owners.size(), 1u);
  // With six launches, one owner and five hand-overs leave none that gave up and started alone.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::HandedOver), kLaunches - 1);
  EXPECT_TRUE(received.wait_for(kLaunches - 1));
}

TEST_F(SingleInstanceTest, HostilePeersAreDroppedAndTheOwnerKeepsWorking) {
  Received received;
  auto owner = own(received);
  ASSERT_TRUE(owner);
  // The assertion inside leaves only this lambda, which has to return void for it; the test then
  // carries on with the next peer.
  auto peer = [&](const std::string& bytes, bool close_write) {
    auto fd = connect_unix_socket(socket());
    ASSERT_TRUE(fd) << fd.error().message;
    // The result is ignored on purpose: the owner may hang up in the middle of the 10 MiB, and a
    // failed write is then the expected course.
    write_all_before(fd->get(), bytes, std::chrono::steady_clock::now() + 5s);
    // Ending the write side marks the message as complete while the answer can still be read.
    if (close_write) ::shutdown(fd->get(), SHUT_WR);
    // Whatever the owner does, it never acknowledges.
    std::string answer;
    read_to_end(fd->get(), 16, std::chrono::steady_clock::now() + 5s, answer);
    EXPECT_EQ(answer, "");
  };
  peer("garbage that is no launch", true);
  peer(std::string(10 * 1024 * 1024, 'x'), true);                 // far over the bound
  peer(encode_second_launch({{"/usr/bin/vaxo"}, "/"}), false);    // never finishes: timed out
  // A regular launch after all three shows that the owner is still accepting.
  EXPECT_EQ(SingleInstanceClaim::claim(settings(), {{"/usr/bin/vaxo", "after"}, "/"}).outcome, Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  auto launches = received.launches();
  // Just one launch in total. The third peer sent the bytes of a valid launch, so this also proves
  // that a message without an end is not delivered.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args.back(), "after");
}

// A launch that cannot start takes down what its claim set up, and only
// that: the folders it made go, a folder that was there stays with what else
// it holds, and the next launch owns the instance.
TEST_F(SingleInstanceTest, AWithdrawnOwnerLeavesWhatWasThereAndTheNextLaunchOwns) {
  struct Case {
    const char* name;
    fs::path folder;  // below the test folder
    bool there;       // the folder exists beforehand, holding another file
  };
  const Case cases[] = {
      {"the folder is made", "com.vaxo.security", false},
      {"its missing parents are made too", "cache/deeper/com.vaxo.security", false},
      {"a folder that was there", "kept/com.vaxo.security", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root, so the comparison of files before and after sees nothing from
    // the fixture's folder or an earlier case.
    TempDir dir;
    SingleInstanceSettings with = settings();
    with.folder = dir.path() / c.folder;
    if (c.there) {
      fs::create_directories(with.folder);
      fs::permissions(with.folder, fs::perms::owner_all);
      // The unnamed stream closes at the end of the statement, so the file is complete before the
      // snapshot below.
      std::ofstream(with.folder / "other") << "x";
    }
    // Taken after the case is set up and before the claim, so any difference later is something
    // the claim left or removed.
    const auto before = files_below(dir.path());
    Received received;
    auto owner = own(received, with);
    ASSERT_TRUE(owner);
    // Confirms that the claim did create something; otherwise the equality after withdraw() would
    // prove nothing.
    ASSERT_TRUE(fs::exists(with.folder / "instance.lock"));
    // `owner` itself lives on to the end of the loop body, so it is this call, not the destructor,
    // that has to free the lock for the next claim.
    owner->withdraw();
    EXPECT_EQ(files_below(dir.path()), before);
    auto next = SingleInstanceClaim::claim(with, {{"/usr/bin/vaxo"}, "/"});
    EXPECT_EQ(next.outcome, Outcome::Owner) << next.reason;
  }
}

TEST_F(SingleInstanceTest, NoOwnerAnsweringMeansStartingAlone) {
  // The lock is held by someone who never listens.
  ASSERT_TRUE(ensure_private_folder(settings().folder));
  // Held until the test ends. There is no socket either, so the claim can neither own the instance
  // nor reach an owner.
  auto held = try_lock_file(settings().folder / "instance.lock");
  ASSERT_TRUE(held && *held);
  // The claim waits out its whole hand-over limit here; 200 ms instead of the default 3 s keeps
  // the test short.
  auto claim = SingleInstanceClaim::claim(settings(200ms), {{"/usr/bin/vaxo"}, "/"});
  EXPECT_EQ(claim.outcome, Outcome::Alone);
  EXPECT_EQ(claim.reason, "no running instance answered");
}

TEST_F(SingleInstanceTest, PlantedObjectsAreMovedAsideNeverFollowed) {
  const fs::path folder = settings().folder;
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // Changing a file's owner needs root. Without it the two "another user" cases plant objects of
  // our own, and the claim must still succeed on those.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    // Runs with the instance folder absent and `elsewhere` empty, so each case creates the parents
    // it needs.
    std::function<void()> plant;
  } cases[] = {
      {"a link in place of the folder", [&] { fs::create_directory_symlink(elsewhere, folder); }},
      {"a file in place of the folder", [&] { std::ofstream(folder) << "x"; }},
      {"a folder in place of the lock",
       [&] { fs::create_directories(folder / "instance.lock"); }},
      {"a link in place of the lock",
       [&] {
         fs::create_directories(folder);
         std::ofstream(elsewhere / "target") << "keep";
         fs::create_symlink(elsewhere / "target", folder / "instance.lock");
       }},
      {"a FIFO in place of the lock",
       [&] {
         fs::create_directories(folder);
         // Opening a FIFO can block until the other end is opened, so a claim that opened the lock
         // path carelessly could hang here instead of failing.
         ASSERT_EQ(::mkfifo((folder / "instance.lock").c_str(), 0600), 0);
       }},
      {"a folder in place of the socket", [&] { fs::create_directories(folder / "instance.sock" / "inner"); }},
      {"a folder of another user in place of ours",
       [&] {
         fs::create_directories(folder);
         if (root) {
           ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }
       }},
      {"a lock file of another user",
       [&] {
         fs::create_directories(folder);
         std::ofstream(folder / "instance.lock") << "";
         if (root) {
           ASSERT_EQ(::chown((folder / "instance.lock").c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleans up after the previous case. Removing a symbolic link this way deletes the link and
    // not what it points to, which is why `elsewhere` is removed separately.
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.plant();
    Received received;
    auto owner = own(received);
    ASSERT_TRUE(owner);
    // Checked before the permissions, because fs::status follows links and would otherwise
    // describe the target.
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    // Owning is not enough: the lock and the socket put in place of the planted objects must also
    // serve a later launch.
    EXPECT_EQ(SingleInstanceClaim::claim(settings(), {{"/usr/bin/vaxo", "link"}, "/"}).outcome, Outcome::HandedOver);
    EXPECT_TRUE(received.wait_for(1));
    // Nothing was made or changed through a link.
    std::vector<fs::path> outside;
    for (const auto& entry : fs::directory_iterator(elsewhere)) outside.push_back(entry.path().filename());
    // Either nothing is there, or only the file that the link case planted itself. A lock or
    // socket here would mean that a link had been followed.
    EXPECT_TRUE(outside.empty() || outside == std::vector<fs::path>{"target"});
    if (!outside.empty()) {
      std::ifstream in(elsewhere / "target");
      // The file still exists in the link case, so its content shows whether it was truncated or
      // written through the link.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    }
  }
}

TEST_F(SingleInstanceTest, OnlyAFolderOfOursIsCleared) {
  // A folder of ours that others could enter is made private again.
  fs::create_directories(settings().folder);
  fs::permissions(settings().folder, fs::perms::all);
  ASSERT_TRUE(ensure_private_folder(settings().folder));
  EXPECT_EQ(fs::status(settings().folder).permissions(), fs::perms::owner_all);

  if (::geteuid() != 0) return;  // the rest needs a second user
  // Inside a folder of another user nothing is ours to move: start alone.
  const fs::path foreign = dir_.path() / "foreign";
  fs::create_directories(foreign / "com.vaxo.security");
  ASSERT_EQ(::chown((foreign / "com.vaxo.security").c_str(), 65534, 65534), 0);
  // The parent is foreign too, and that is the difference from the planted-objects test: there a
  // foreign folder sits in a folder of ours and can be moved aside.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  SingleInstanceSettings s = settings();
  s.folder = foreign / "com.vaxo.security";
  auto claim = SingleInstanceClaim::claim(s, {{"/usr/bin/vaxo"}, "/"});
  EXPECT_EQ(claim.outcome, Outcome::Alone);
  EXPECT_NE(claim.reason.find("belongs to another user"), std::string::npos) << claim.reason;
  struct stat st{};
  // lstat looks at the entry itself, so a link put in its place would not pass for the original
  // folder.
  ASSERT_EQ(::lstat((foreign / "com.vaxo.security").c_str(), &st), 0);  // left where it was
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheUsersCacheHoldsTheRendezvous) {
  // Restores a variable when the scope ends, however the test leaves it. The environment belongs
  // to the whole process, so later tests would otherwise see the changed values.
  struct SavedVariable {
    const char* name;
    // Empty optional means the variable was not set, which differs from set to an empty string;
    // the destructor unsets it in the first case.
    std::optional<std::string> value;
    explicit SavedVariable(const char* n) : name(n) {
      // Copied, because the pointer from getenv need not stay valid once the variable is changed.
      if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedVariable() { value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name); }
  } runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);

  SingleInstanceSettings s = desktop_single_instance_settings("com.vaxo.security");
  EXPECT_EQ(s.folder, dir_.path() / "cache" / "com.vaxo.security");
  auto claim = SingleInstanceClaim::claim(s, {{"/usr/bin/vaxo"}, "/"});
  EXPECT_EQ(claim.outcome, Outcome::Owner) << claim.reason;
  // The cache folder did not exist: it is made private, as the rendezvous is.
  EXPECT_EQ(fs::status(dir_.path() / "cache").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(s.folder).permissions(), fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, SilentPeersDelayNoLaunch) {
  // Each silent peer would hold a one-at-a-time owner for a whole second.
  Received received;
  // The owner's message limit is raised to 1 s so that a peer that sends nothing occupies it for a
  // measurable time.
  auto owner = own(received, settings(3s, 1s));
  ASSERT_TRUE(owner);
  std::vector<UniqueFd> silent;
  // Six peers at 1 s each would take a one-at-a-time owner 6 s, longer than the 2 s the launch
  // below is given.
  for (int i = 0; i < 6; ++i) {
    auto fd = connect_unix_socket(socket());
    ASSERT_TRUE(fd) << fd.error().message;
    // The descriptors stay open, so the owner sees neither data nor an end and can only wait for
    // its limit.
    silent.push_back(std::move(*fd));
  }
  const auto started = std::chrono::steady_clock::now();
  auto claim = SingleInstanceClaim::claim(settings(2s, 1s), {{"/usr/bin/vaxo", "vevozir://auth"}, "/"});
  EXPECT_EQ(claim.outcome, Outcome::HandedOver) << claim.reason;
  // Less than the limit of a single silent peer, so the launch did not wait for even one of them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches()[0].args.back(), "vevozir://auth");
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Received received;
  auto owner = own(received);
  ASSERT_TRUE(owner);
  // Open the way, so only the peer check stands between the user and the owner.
  for (const auto& path : {dir_.path(), settings().folder, socket()}) fs::permissions(path, fs::perms::all);
  // Only the calling thread exists in the child, so any thread serving the owner stays in the
  // parent. The child leaves by _exit, which keeps it from running the parent's destructors and
  // exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since after giving up root the process could no longer change
    // it. Exit codes tell the failures apart: 2 for this step, 3 for no connection, 4 for an
    // answer received.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    auto fd = connect_unix_socket(socket());
    if (!fd) _exit(3);
    write_all_before(fd->get(), encode_second_launch({{"/usr/bin/vaxo", "from-nobody"}, "/"}),
                     std::chrono::steady_clock::now() + 5s);
    ::shutdown(fd->get(), SHUT_WR);
    std::string answer;
    read_to_end(fd->get(), 16, std::chrono::steady_clock::now() + 5s, answer);
    _exit(answer.empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Zero means that the child did connect and got no answer. A child stopped by the file
  // permissions would exit with 3 and fail the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Undoes the opening made for the other user before the owner's own user launches again.
  fs::permissions(settings().folder, fs::perms::owner_all);
  EXPECT_EQ(SingleInstanceClaim::claim(settings(), {{"/usr/bin/vaxo", "from-us"}, "/"}).outcome, Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  // The one launch is ours, so the other user's message was not merely left unanswered, it never
  // reached the handler.
  EXPECT_EQ(received.launches().size(), 1u);
  EXPECT_EQ(received.launches()[0].args.back(), "from-us");
}

}  // namespace
}  // namespace vaxo
