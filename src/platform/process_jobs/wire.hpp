#pragma once
// The fallback mode's protocol: the messages between the program, its job
// host process (host_process.hpp) and each job's reaper (reaper.hpp).
//
// Three kinds of line, each a Unix stream socketpair:
// - the host's socket: program <-> host, one per host;
// - a control line: host <-> reaper, one per reaper;
// - a job's line: program <-> reaper, one per job, made by the program and
//   handed to the reaper with the job's launch.
//
// A job's life, in order:
//  1. host -> program, socket: Hello (the host's pid), its first frame; the
//     program checks the sender's credentials.
//  2. program -> host, socket: Spawn (the job's number, the launch and its
//     descriptors, the job's line last). The program's watch on the job is in
//     place before it sends, so nothing the host says of the job is missed.
//  3. host -> reaper, control line: the same Spawn, to an idle reaper (a
//     fresh fork when none is). Should no reaper take it, the host answers
//     Started with the error on the job's line itself.
//  4. reaper -> host, control line: Started (error, leader pid, the job's
//     number); then reaper -> program, job's line: Started (error, leader
//     pid) with the leader's pidfd. The host hears first, so a reaper lost
//     at any moment after leaves a job the host knows. A failed start leaves
//     the reaper idle.
//  5. reaper -> program, job's line: Exited (leader pid, si_code, si_status)
//     once the leader ends; its zombie is kept, and with it its pid and group
//     id, until the program releases the job.
//  6. program -> reaper, job's line: Stop. The reaper kills the leader's group
//     at once and again in rounds (the program killed the group already as
//     it sent the Stop); should the job still live 100 ms later,
//     reaper -> host, control line: Sweep, and the host kills what lies below
//     each asking reaper with one look through /proc, asked again every 100
//     ms. Once the kernel finds the reaper no live child: reaper -> program,
//     job's line: TreeEmpty.
//  7. program -> reaper, job's line, and program -> host, socket: Release.
//     The reaper reaps the leader; once nothing of the job is left (what a
//     released command left running may take a while), reaper -> host,
//     control line: Idle, and the host forgets the job. A Release that
//     reaches the host before step 4 gives the start up: the host kills the
//     reaper and ends the job without a word. The host lets an idle reaper
//     go by closing its control line (it ends with status 0).
//
// A lost or silent peer:
// - The program ends (the socket and the job's lines close): each reaper stops
//   its job unless it was released, the host lets the idle reapers go, ends
//   what lost reapers left within two seconds, and ends.
// - A job's line closes without a Release: the reaper stops the job.
// - The host ends, or stays stopped for a second (the program looks every
//   250 ms while it has jobs, and kills it): each reaper whose job is still
//   held says HostLost on the job's line and stops the job; the program's
//   link is lost, and the next command starts a new host.
// - A reaper ends, or stays stopped for a second (the host looks every 250
//   ms, and kills it): its job's line closes; the host, the subreaper above
//   it, gets the leader and the orphans, and for a job the program holds
//   says, on the socket: ReaperLost (the job's number and why), Exited (the
//   job's number, then as in step 5) and TreeEmpty (the job's number), ending
//   the job in rounds meanwhile. What a released job left running is spared.
// - A reaper that cannot watch its lines (a poll error) stops its job without
//   a word and ends with status 1: the host takes over as above.
// - A reaper that answers no start within ten seconds: the program gives the
//   start up (step 7) and refuses it.
// - The host and the reaper both lost: the program kills what the leader's
//   group, session and the job's token still name; nothing can be confirmed.
//
// A frame is a 32-bit length, then the payload: a type byte and its fields
// (fixed-width integers in host order, texts as a 32-bit length and bytes).
// Descriptors travel with a frame as SCM_RIGHTS, attached to its first byte, so
// the reader of a frame's length receives them; they arrive close-on-exec.

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_jobs/child_launch.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
// Marks the environment of the program's own executable started as a job host.
inline constexpr std::string_view kJobHostMarker = "VAXO_JOB_HOST";
}  // namespace vaxo

namespace vaxo::job_wire {

// Every job has a number the program gives it (u64, never reused by the
// program): the host's frames about a job name it by that number, never by a
// pid that may be reused. See the top of this file for who sends what, when.
enum class Type : std::uint8_t {
  Spawn = 1,
  Release = 2,
  Stop = 3,
  Hello = 10,
  Exited = 12,
  Started = 13,
  HostLost = 14,
  TreeEmpty = 15,
  Idle = 16,
  ReaperLost = 17,
  Sweep = 18,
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

// A Spawn frame of `launch` for job `job`. The descriptors it passes are
// appended to `fds`, in the order the frame names them.
Writer encode_spawn(std::uint64_t job, const ChildLaunch& launch, std::vector<int>& fds);

// Started: 0 or the errno value of the failed start, the leader's pid (-1
// without one) and, to the host, the job's number.
Writer started(int error, pid_t leader);
Writer started(int error, pid_t leader, std::uint64_t job);
struct Start {
  int error = 0;
  pid_t leader = -1;
};
// Reads the first two (the job's number, where sent, is left in `r`).
std::optional<Start> read_started(Reader& r);

// Exited: how the leader ended, as the wait reported it; the host's names the
// job's number first.
struct LeaderEnd {
  bool signaled = false;  // killed by signal `status`; else exited with it
  int status = 0;
};
Writer exited(const siginfo_t& info);
Writer exited(std::uint64_t job, const siginfo_t& info);
// Reads what follows the job's number (where sent).
std::optional<LeaderEnd> read_exited(Reader& r);

// The host's word on a job whose reaper was lost: why, and later that
// nothing of the job is left.
Writer reaper_lost(std::uint64_t job, ReaperLoss why);
Writer tree_empty(std::uint64_t job);

// Sends one frame with `fds` attached. False on any failure (errno set).
bool send_frame(int socket, const Writer& w, const std::vector<int>& fds = {});

// Receives one frame (blocking). None at the end of the stream or on an error,
// a malformed length or more than kMaxFds descriptors.
std::optional<Frame> receive_frame(int socket);

}  // namespace vaxo::job_wire
