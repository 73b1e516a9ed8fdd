#include "shell/sign_in/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "platform/folders.hpp"
#include "platform/instance_socket.hpp"
#include "platform/self_process.hpp"
#include "platform/socket_calls.hpp"
#include "platform/wake_event.hpp"
#include "support/logger.hpp"
#include "support/startup_id.hpp"

namespace vaxo {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTagV1 = "vaxo-second-launch/1";
constexpr std::string_view kTagV2 = "vaxo-second-launch/2";
constexpr char kAccepted = '\x06';

std::filesystem::path lock_path(const SingleInstanceSettings& s) { return s.folder / (s.name + ".lock"); }
std::filesystem::path socket_path(const SingleInstanceSettings& s) { return s.folder / (s.name + ".sock"); }

SingleInstanceClaim alone(std::string reason) {
  SingleInstanceClaim claim;
  claim.outcome = SingleInstanceClaim::Outcome::Alone;
  claim.reason = std::move(reason);
  return claim;
}

// Sends `message` to a connected owner and waits for its acknowledgement.
SingleInstanceClaim send_launch(UniqueFd connection, std::string_view message, SteadyClock::time_point deadline) {
  // Our folder is private, so only root could listen here in our place; even
  // then the arguments go to no one but this user.
  if (peer_uid(connection.get()) != own_user_id()) return alone("the instance socket belongs to another user");
  SingleInstanceClaim claim;
  claim.outcome = SingleInstanceClaim::Outcome::Refused;
  if (!write_all_before(connection.get(), message, deadline)) {
    claim.reason = "the running instance did not take the arguments";
    return claim;
  }
  stop_sending(connection.get());
  std::string answer;
  read_to_end(connection.get(), 16, deadline, answer);
  if (answer.size() == 1 && answer[0] == kAccepted) {
    claim.outcome = SingleInstanceClaim::Outcome::HandedOver;
    return claim;
  }
  claim.reason = "the running instance did not accept the arguments";
  return claim;
}

// Sends the launch; an owner that predates the startup id drops a version 2
// message unanswered, so that launch is sent again as version 1 (without the
// id) on a new connection. A dropped message was never handled, so the
// arguments still arrive once.
SingleInstanceClaim hand_over(UniqueFd connection, const SecondLaunch& launch, const SingleInstanceSettings& settings,
                              SteadyClock::time_point deadline) {
  const std::string message = encode_second_launch(launch);
  auto claim = send_launch(std::move(connection), message, deadline);
  const std::string older = encode_second_launch_v1(launch);
  if (claim.outcome != SingleInstanceClaim::Outcome::Refused || message == older) return claim;
  auto again = connect_unix_socket(socket_path(settings));
  if (!again) return claim;
  return send_launch(std::move(*again), older, deadline);
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::shared_ptr<SingleInstance> owner, std::function<void(App&, const SecondLaunch&)> handler)
      : owner_(std::move(owner)), handler_(std::move(handler)) {}
  std::string name() const override { return "single-instance"; }
  // Served from the build on, so a later launch is answered while this one
  // is still opening its window.
  Status init(App& app) override {
    if (owner_) owner_->serve([app, handler = handler_](const SecondLaunch& launch) mutable { handler(app, launch); });
    return {};
  }

 private:
  std::shared_ptr<SingleInstance> owner_;
  std::function<void(App&, const SecondLaunch&)> handler_;
};

}  // namespace

namespace {

// The tag, the startup id when there is one, the folder, then the arguments,
// each ended by a NUL.
std::string encode_with(std::string_view tag, const std::string* startup_id, const SecondLaunch& launch) {
  std::string out(tag);
  out.push_back('\0');
  if (startup_id) out.append(*startup_id).push_back('\0');
  out.append(launch.cwd).push_back('\0');
  for (const auto& arg : launch.args) out.append(arg).push_back('\0');
  return out;
}

}  // namespace

std::string encode_second_launch_v1(const SecondLaunch& launch) { return encode_with(kTagV1, nullptr, launch); }

std::string encode_second_launch(const SecondLaunch& launch) {
  if (!is_acceptable_startup_id(launch.startup_id)) return encode_second_launch_v1(launch);
  return encode_with(kTagV2, &launch.startup_id, launch);
}

std::optional<SecondLaunch> decode_second_launch(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    fields.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  SecondLaunch launch;
  std::size_t next = 1;
  if (fields[0] == kTagV2 && fields.size() > 1) {
    // Taken only as a startup id, and only when it looks like one.
    if (is_acceptable_startup_id(fields[next])) launch.startup_id = std::move(fields[next]);
    else if (!fields[next].empty()) log::debug(kLogTarget, "Dropped an unacceptable startup id of a second launch");
    ++next;
  } else if (fields[0] != kTagV1) {
    return std::nullopt;
  }
  // The folder and at least the program path.
  if (fields.size() < next + 2) return std::nullopt;
  launch.cwd = std::move(fields[next]);
  launch.args.assign(std::make_move_iterator(fields.begin() + static_cast<std::ptrdiff_t>(next) + 1),
                     std::make_move_iterator(fields.end()));
  return launch;
}

SingleInstanceSettings desktop_single_instance_settings(std::string_view identifier) {
  SingleInstanceSettings settings;
  // Never a shared folder such as /tmp, where another user could take the
  // name first: without a runtime folder, the user's own cache folder.
  auto base = user_folder(UserFolder::Runtime);
  if (!base) base = user_folder(UserFolder::Cache);
  if (base) settings.folder = *base / std::string(identifier);
#ifdef VAXO_DEVELOPMENT
  settings.name = "instance-dev";
#else
  settings.name = "instance";
#endif
  return settings;
}

SingleInstanceClaim SingleInstanceClaim::claim(const SingleInstanceSettings& settings, const SecondLaunch& launch) {
  if (settings.folder.empty())
    return alone("no private folder for the rendezvous (neither XDG_RUNTIME_DIR nor HOME is set)");
  std::filesystem::path made;  // the outermost folder this claim made, if any
  const auto deadline = SteadyClock::now() + settings.hand_over_limit;
  while (true) {
    // Looked at each round: an owner whose start failed takes down the
    // folders it made, which may be the ones a racing launch found.
    auto made_now = ensure_private_folder(settings.folder);
    if (!made_now) return alone(made_now.error());
    if (made.empty()) made = std::move(*made_now);
    auto lock = try_lock_file(lock_path(settings));
    if (!lock) return alone(lock.error());
    if (*lock) {
      // Ours: whatever socket is there was left by an owner that is gone.
      auto listener = listen_unix_socket(socket_path(settings));
      if (!listener) return alone(listener.error());
      SingleInstanceClaim claim;
      claim.outcome = Outcome::Owner;
      claim.owner.reset(new SingleInstance(settings, std::move(**lock), std::move(*listener), std::move(made)));
      return claim;
    }
    auto connection = connect_unix_socket(socket_path(settings));
    if (connection) return hand_over(std::move(*connection), launch, settings, deadline);
    // The owner may hold the lock but not listen yet, or be ending.
    if (connection.error().error != ENOENT && connection.error().error != ECONNREFUSED)
      return alone(connection.error().message);
    if (SteadyClock::now() >= deadline) return alone("no running instance answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(SingleInstanceSettings settings, UniqueFd lock, UniqueFd listener,
                               std::filesystem::path made)
    : settings_(std::move(settings)), made_(std::move(made)), lock_(std::move(lock)), listener_(std::move(listener)),
      wake_(new_wake_event()) {}

SingleInstance::~SingleInstance() { stop_serving(); }

void SingleInstance::stop_serving() {
  if (thread_.joinable()) {
    signal_wake_event(wake_.get());
    thread_.join();
  }
  // Wake the connections still being read and wait for their threads.
  std::unique_lock lock(connections_mutex_);
  for (int fd : open_connections_) hang_up(fd);
  connections_done_.wait(lock, [this] { return active_connections_ == 0; });
}

void SingleInstance::withdraw() {
  if (!lock_) return;
  stop_serving();
  // The socket first, so no launch connects to an owner that is going; the
  // lock file while still held (try_lock_file tells a removed one apart).
  listener_.reset();
  (void)remove_file(socket_path(settings_));
  (void)remove_file(lock_path(settings_));
  lock_.reset();
  remove_made_folders(settings_.folder, made_);
}

void SingleInstance::serve(SecondLaunchHandler handler) {
  if (thread_.joinable() || !listener_) return;
  if (!wake_) {
    log::error(kLogTarget, "The single instance cannot serve later launches: {}", "no event descriptor");
    return;
  }
  handler_ = std::move(handler);
  thread_ = std::thread([this] {
    while (true) {
      auto ready = wait_readable(listener_.get(), wake_.get(), std::chrono::milliseconds(-1));
      if (!ready) {
        log::error(kLogTarget, "The single-instance socket failed; later launches start on their own");
        return;
      }
      if (ready->second) return;
      if (!ready->first) continue;  // interrupted by a signal
      UniqueFd connection = accept_connection(listener_.get());
      if (connection) start_connection(std::move(connection));
    }
  });
}

// Each connection is read on a thread of its own with its own deadline, so a
// peer that connects and stays silent delays no other launch.
void SingleInstance::start_connection(UniqueFd connection) {
  const int fd = connection.get();
  {
    std::lock_guard lock(connections_mutex_);
    if (active_connections_ >= settings_.max_connections) {
      log::debug(kLogTarget, "Dropped a second-launch connection over {} at once", settings_.max_connections);
      return;
    }
    ++active_connections_;
    open_connections_.insert(fd);
  }
  // Forgotten before it closes, so the destructor never shuts down a reused number.
  auto close_connection = [this, fd](UniqueFd& open) {
    {
      std::lock_guard lock(connections_mutex_);
      open_connections_.erase(fd);
    }
    open.reset();
  };
  auto finish = [this] {
    std::lock_guard lock(connections_mutex_);
    if (--active_connections_ == 0) connections_done_.notify_all();
  };
  try {
    std::thread([this, connection = std::move(connection), close_connection, finish]() mutable {
      auto launch = read_launch(connection);
      // Closed before the handler runs: the launch waits for the end of the answer.
      close_connection(connection);
      if (launch) {
        try {
          handler_(*launch);
        } catch (...) {
          log::error(kLogTarget, "The second-launch handler failed");
        }
      }
      finish();
    }).detach();
  } catch (const std::system_error&) {
    log::debug(kLogTarget, "Dropped a second-launch connection: no thread to serve it");
    close_connection(connection);
    finish();
  }
}

std::optional<SecondLaunch> SingleInstance::read_launch(UniqueFd& connection) {
  if (peer_uid(connection.get()) != own_user_id()) {
    log::debug(kLogTarget, "Dropped a second-launch connection from another user");
    return std::nullopt;
  }
  std::string bytes;
  switch (read_to_end(connection.get(), settings_.max_message, SteadyClock::now() + settings_.message_limit, bytes)) {
    case BoundedRead::Complete:
      break;
    case BoundedRead::TooLarge:
      log::debug(kLogTarget, "Dropped a second-launch message over {} bytes", settings_.max_message);
      return std::nullopt;
    case BoundedRead::TimedOut:
      log::debug(kLogTarget, "Dropped a second-launch message that did not arrive in time");
      return std::nullopt;
    case BoundedRead::Failed:
      log::debug(kLogTarget, "Dropped a second-launch connection that failed");
      return std::nullopt;
  }
  auto launch = decode_second_launch(bytes);
  if (!launch) {
    log::debug(kLogTarget, "Dropped a malformed second-launch message");
    return std::nullopt;
  }
  // The launch may end before the handler has done its work.
  // A launch that gave up waiting has closed its end: it reports failure, so
  // its link is not handled here either.
  if (!write_all_before(connection.get(), std::string_view(&kAccepted, 1),
                        SteadyClock::now() + settings_.message_limit)) {
    log::debug(kLogTarget, "Dropped a second-launch message whose sender left");
    return std::nullopt;
  }
  return launch;
}

std::shared_ptr<Plugin> single_instance_plugin(std::shared_ptr<SingleInstance> owner,
                                               std::function<void(App&, const SecondLaunch&)> handler) {
  return std::make_shared<SingleInstancePlugin>(std::move(owner), std::move(handler));
}

}  // namespace vaxo
