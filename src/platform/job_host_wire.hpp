#pragma once
// The messages between the program and its job host process (job_host_link.hpp,
// job_host_process.hpp), and between the program and each job's reaper
// (job_reaper.hpp), each over a Unix stream socket of a socketpair.
//
// A frame is a 32-bit length, then the payload: a type byte and its fields
// (fixed-width integers in host order, texts as a 32-bit length and bytes).
// Descriptors travel with a frame as SCM_RIGHTS, attached to its first byte, so
// the reader of a frame's length receives them; they arrive close-on-exec.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/job_spawn.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
// Marks the environment of the program's own executable started as a job host.
inline constexpr std::string_view kJobHostMarker = "VAXO_JOB_HOST";
}  // namespace vaxo

namespace vaxo::job_wire {

// Every job has a number the program gives it (u64, never reused by the
// program): the host's frames about a job name it by that number, never by a
// pid that may be reused.
enum class Type : std::uint8_t {
  Spawn = 1,       // program -> host -> reaper: start a job leader (the job's number, then
                   // ChildLaunch and its descriptors, the job's line last)
  Release = 2,     // program -> host (the job's number) or reaper: the job is gone; reap its
                   // leader once it has ended. To the host before the job started: the start
                   // was given up, and its reaper counts as lost
  Stop = 3,        // program -> reaper: kill everything of the job
  Hello = 10,      // host -> program: ready (first frame)
  Exited = 12,     // host (the job's number first) or reaper -> program: a leader ended (it
                   // stays unreaped until released)
  Started = 13,    // reaper (or host) -> program on the job's line: how the leader's start went,
                   // with its pidfd; reaper -> host, before that: the same and the job's number
  HostLost = 14,   // reaper -> program: the host has ended; the job is being stopped
  TreeEmpty = 15,  // reaper or host (the job's number) -> program: no process of the job is left
  Idle = 16,       // reaper -> host: nothing of its job is left; ready for another
  ReaperLost = 17, // host -> program: a held job's reaper was lost (the job's number, a
                   // ReaperLoss); the host stops the job and reports it
  Sweep = 18,      // reaper -> host: kill everything below the reaper (its job is being stopped)
};

// Why a reaper was lost, as the host tells the program.
enum class ReaperLoss : std::uint8_t { Ended = 0, Stopped = 1 };

// Where a standard descriptor of a spawned child comes from.
enum class StdioKind : std::uint8_t { Passed = 0, Open = 1, Lower = 2 };

// Frames larger than this are refused (a launch holds at most a few MiB).
inline constexpr std::uint32_t kMaxFrame = 64u << 20;
inline constexpr std::size_t kMaxFds = 4;

class Writer {
 public:
  explicit Writer(Type t) { bytes_.push_back(static_cast<char>(t)); }
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
  }
  // Fields already written by another writer, as they are.
  void fields(std::string_view written) { bytes_.append(written); }
  const std::string& bytes() const { return bytes_; }

 private:
  void raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string bytes_;
};

// Reads fields in order; any read past the end makes ok() false for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::int32_t i32() { return fixed<std::int32_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  std::string text() {
    const std::uint32_t n = u32();
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }
  bool ok() const { return ok_; }

 private:
  template <typename T>
  T fixed() {
    T v{};
    if (!ok_ || rest_.size() < sizeof v) {
      ok_ = false;
      return v;
    }
    __builtin_memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  std::string_view rest_;
  bool ok_ = true;
};

struct Frame {
  std::string payload;  // the type byte first
  std::vector<UniqueFd> fds;
  pid_t sender_pid = 0;  // from SCM_CREDENTIALS when the receiver asked for them; 0 otherwise
  Type type() const { return static_cast<Type>(payload.empty() ? 0 : payload[0]); }
  Reader fields() const { return Reader(std::string_view(payload).substr(1)); }
};

// A Spawn frame's launch. The launch's passed descriptors are the frame's
// first ones (the frame must outlive the launch); none when the frame is
// malformed.
struct SpawnRequest {
  std::uint64_t job = 0;
  ChildLaunch launch;
  std::size_t fds_used = 0;
};
std::optional<SpawnRequest> decode_spawn(const Frame& frame);

// Sends one frame with `fds` attached. False on any failure (errno set).
bool send_frame(int socket, const Writer& w, const std::vector<int>& fds = {});

// Receives one frame (blocking). None at the end of the stream or on an error,
// a malformed length or more than kMaxFds descriptors.
std::optional<Frame> receive_frame(int socket);

}  // namespace vaxo::job_wire
