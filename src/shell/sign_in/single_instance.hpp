#pragma once
// One running instance per user. The first launch owns the instance; a later
// launch hands its argument list and working folder to the owner and ends
// with status 0, before it builds any window or web view.
//
// The rendezvous is a private folder under $XDG_RUNTIME_DIR named for the
// application identifier, holding "<name>.lock" and "<name>.sock". The flock
// on the lock file decides the owner, so two launches racing never both own
// it, and a socket left by a crashed owner is replaced, never obeyed. A launch
// that finds the lock held connects; it fails over to starting on its own only
// when no owner answers before its deadline.
//
// The owner accepts on a thread of its own and reads each connection on a
// thread of that connection, so a silent peer delays no other launch: the
// peer must be the same user (SO_PEERCRED), the message is bounded in size and
// in the time it may take to arrive, and anything malformed is dropped with a
// debug line. An accepted message is acknowledged with one byte, then handed
// to the callback (on the connection's thread; callbacks may run at once).
//
// Objects found in place of the folder, the lock or the socket (a link, a
// folder, another user's file) are moved aside and replaced, never followed;
// without $XDG_RUNTIME_DIR the folder lives in the user's own cache folder.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/host/app.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

struct SecondLaunch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  // The launch's DESKTOP_STARTUP_ID (X11) or XDG_ACTIVATION_TOKEN (Wayland),
  // with which the owner brings its window forward; empty when none.
  std::string startup_id = {};
};

// The wire form: a tag, the folder, then each argument, every field ending in
// NUL. Two versions: "vaxo-second-launch/1" carries no startup id;
// "vaxo-second-launch/2" carries it as the field after the tag. A launch
// without a startup id sends version 1, which every owner reads. Decoding
// refuses anything else (unknown tag, no program path, a missing final NUL);
// a startup id that is not acceptable (support/startup_id.hpp) is dropped
// and the rest of the launch kept.
std::string encode_second_launch(const SecondLaunch& launch);
// Version 1 whatever the launch holds: what an owner that predates version 2 reads.
std::string encode_second_launch_v1(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view bytes);

struct SingleInstanceSettings {
  std::filesystem::path folder;  // the private rendezvous folder
  std::string name;              // file names inside it
  // How long a launch keeps trying to reach an owner that holds the lock.
  std::chrono::milliseconds hand_over_limit{5000};
  // How long the owner waits for one peer's whole message.
  std::chrono::milliseconds message_limit{2000};
  std::size_t max_message = 64 * 1024;
  // Connections read at once; more are closed unread.
  std::size_t max_connections = 32;
};

// The settings of this program: $XDG_RUNTIME_DIR/<identifier>, else
// $XDG_CACHE_HOME (or ~/.cache)/<identifier>; never a shared folder. A
// development build has a name of its own so it never hands its links to an
// installed program. The folder is empty when neither base is known.
SingleInstanceSettings desktop_single_instance_settings(std::string_view identifier);

using SecondLaunchHandler = std::function<void(const SecondLaunch&)>;

// The owner's side: holds the lock and the listening socket for its lifetime.
class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts serving second launches (once). Connections made before this wait
  // in the socket's queue.
  void serve(SecondLaunchHandler handler);

  // For a launch that ends before it could start: stops serving and removes
  // the socket, the lock and the folders this launch made, so that nothing of
  // it is left. Serving does not start again.
  void withdraw();

 private:
  friend struct SingleInstanceClaim;
  SingleInstance(SingleInstanceSettings settings, UniqueFd lock, UniqueFd listener, std::filesystem::path made);
  void stop_serving();
  void start_connection(UniqueFd connection);
  // The launch a connection carries, acknowledged; none when it is dropped.
  std::optional<SecondLaunch> read_launch(UniqueFd& connection);

  SingleInstanceSettings settings_;
  std::filesystem::path made_;  // the outermost folder the claim made; empty: none
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd: the destructor ends the serving thread
  SecondLaunchHandler handler_;
  std::thread thread_;
  std::mutex connections_mutex_;
  std::condition_variable connections_done_;
  std::set<int> open_connections_;
  std::size_t active_connections_ = 0;
};

// What a launch found.
struct SingleInstanceClaim {
  enum class Outcome {
    Owner,       // this launch owns the instance: `owner` is set
    HandedOver,  // a running owner took the message: exit with status 0
    Refused,     // an owner answered but did not take the message
    Alone,       // no owner answered, or the rendezvous is unusable: start without one
  };
  Outcome outcome = Outcome::Alone;
  std::unique_ptr<SingleInstance> owner;
  std::string reason;  // why, for Refused and Alone

  static SingleInstanceClaim claim(const SingleInstanceSettings& settings, const SecondLaunch& launch);
};

// The framework plugin "single-instance": serves second launches from the
// application's build on and hands each to `handler` with the application.
std::shared_ptr<Plugin> single_instance_plugin(std::shared_ptr<SingleInstance> owner,
                                               std::function<void(App&, const SecondLaunch&)> handler);

}  // namespace vaxo
