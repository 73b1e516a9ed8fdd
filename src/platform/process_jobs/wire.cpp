/*
 * Turns messages into length-prefixed frames on a stream socket and back, with descriptors riding
 * beside the bytes. An outgoing message is built in a Writer, and send_frame puts its bytes behind
 * a four-byte length; receive_frame rebuilds it as a Frame that owns the received descriptors,
 * whose fields the decoders then read. Encoder and decoder agree only through the order and width
 * of the fields, so a change on one side needs the same change on the other. Nothing here locks a
 * socket, so callers must not let two sends or two receives interleave on one.
 */
#include "platform/process_jobs/wire.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cstring>

namespace vaxo::job_wire {

namespace {

// Room for the descriptors and the sender's credentials of one frame.
constexpr std::size_t kWireControlBytes = CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred));

bool wire_write_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The stream ending before `size` bytes have come counts as a failure, so a frame cut short is
// never returned as whole.
bool wire_read_all(int socket, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(socket, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the descriptors and credentials out of a received control block.
// False when it held more descriptors than a frame may carry (all are closed).
bool take_wire_control(msghdr& msg, Frame& frame) {
  // A truncated control block means that the kernel had no room for part of it, so the frame is
  // refused even if the descriptors that did arrive fit.
  bool fits = (msg.msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // Owned by the frame at once, even past the limit, so that dropping a refused frame closes
        // them.
        frame.fds.emplace_back(fd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      frame.sender_pid = cred.pid;
    }
  }
  return fits && frame.fds.size() <= kMaxFds;
}

}  // namespace

bool send_frame(int socket, const Writer& w, const std::vector<int>& fds) {
  if (fds.size() > kMaxFds) {
    errno = EINVAL;
    return false;
  }
  const std::string& payload = w.bytes();
  std::string bytes(sizeof(std::uint32_t), '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::memcpy(bytes.data(), &length, sizeof length);
  // A Started frame without a job number has 9 payload bytes (type, error, leader), so 13 bytes go
  // out with 9 as the length. Should sendmsg take 6 of them, the other 7 follow without control
  // data, since attaching it again would pass the descriptors twice.
  bytes += payload;

  iovec iov{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // A long frame may go in parts; the descriptors went with the first.
  return wire_write_all(socket, bytes.data() + n, bytes.size() - static_cast<std::size_t>(n));
}

std::optional<Frame> receive_frame(int socket) {
  Frame frame;
  char header[sizeof(std::uint32_t)];
  std::size_t got = 0;
  bool fits = true;
  while (got < sizeof header) {
    // Asks for no more than the rest of the length, so the payload stays in the stream for
    // wire_read_all.
    iovec iov{header + got, sizeof header - got};
    alignas(cmsghdr) char control[kWireControlBytes];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // The call stands before `fits` so that it runs, and takes ownership of descriptors, even
    // after an earlier part was refused.
    fits = take_wire_control(msg, frame) && fits;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t length;
  std::memcpy(&length, header, sizeof length);
  // Checked before the resize, so a bad length allocates nothing. Zero is refused because a
  // payload has at least its type byte, which Frame::fields steps over without looking.
  if (!fits || length == 0 || length > kMaxFrame) return std::nullopt;
  frame.payload.resize(length);
  if (!wire_read_all(socket, frame.payload.data(), length)) return std::nullopt;
  return frame;
}

std::optional<SpawnRequest> decode_spawn(const Frame& frame) {
  if (frame.type() != Type::Spawn) return std::nullopt;
  Reader r = frame.fields();
  SpawnRequest request;
  request.job = r.u64();
  ChildLaunch& launch = request.launch;
  launch.program = r.text();
  // Testing ok() each round ends the loop when the count exceeds the data: with a count of 1000
  // and two texts left, the third read fails, and the check at the end refuses the request.
  for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) launch.argv.push_back(r.text());
  for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) launch.env.push_back(r.text());
  if (r.u8() != 0) launch.cwd = r.text();
  for (int i = 0; i < 3; ++i) {
    const auto kind = static_cast<StdioKind>(r.u8());
    // Path and value are read whatever the kind, because encode_spawn writes both for each entry;
    // skipping one would shift the fields after it.
    std::string path = r.text();
    const std::int32_t value = r.i32();
    ChildStdio& s = launch.stdio[static_cast<std::size_t>(i)];
    if (kind == StdioKind::Open) {
      s = ChildStdio::open(std::move(path), value);
    } else if (kind == StdioKind::Lower && value >= 0 && value < i) {
      s = ChildStdio::dup(value);
    } else if (kind == StdioKind::Passed && request.fds_used < frame.fds.size()) {
      // Descriptors are used up in frame order and stay owned by the frame. Afterwards fds_used is
      // the index of the first one that is not part of the launch.
      s = ChildStdio::dup(frame.fds[request.fds_used++].get());
    } else {
      return std::nullopt;
    }
  }
  if (!r.ok() || launch.argv.empty()) return std::nullopt;
  return request;
}

Writer encode_spawn(std::uint64_t job, const ChildLaunch& launch, std::vector<int>& fds) {
  Writer w(Type::Spawn);
  w.u64(job);
  w.text(launch.program);
  w.u32(static_cast<std::uint32_t>(launch.argv.size()));
  for (const std::string& a : launch.argv) w.text(a);
  w.u32(static_cast<std::uint32_t>(launch.env.size()));
  for (const std::string& e : launch.env) w.text(e);
  w.u8(launch.cwd ? 1 : 0);
  if (launch.cwd) w.text(*launch.cwd);
  for (int i = 0; i < 3; ++i) {
    // With descriptors 5, 7 and 1, entries 0 and 1 are Passed and `fds` gains 5 and 7, while entry
    // 2 is Lower with value 1, the child's own stdout, as in 2>&1. decode_spawn turns them into
    // the first two received descriptors and dup(1).
    const ChildStdio& s = launch.stdio[static_cast<std::size_t>(i)];
    if (s.kind == ChildStdio::Kind::Open) {
      w.u8(static_cast<std::uint8_t>(StdioKind::Open));
      w.text(s.path);
      w.i32(s.flags);
    } else if (s.fd >= 0 && s.fd < i) {  // the child's own lower descriptor
      w.u8(static_cast<std::uint8_t>(StdioKind::Lower));
      w.text("");
      w.i32(s.fd);
    } else {
      w.u8(static_cast<std::uint8_t>(StdioKind::Passed));
      w.text("");
      w.i32(-1);
      fds.push_back(s.fd);
    }
  }
  return w;
}

Writer started(int error, pid_t leader) {
  Writer w(Type::Started);
  w.i32(error);
  w.i32(leader);
  return w;
}

Writer started(int error, pid_t leader, std::uint64_t job) {
  // The number goes last, so read_started reads both forms the same way.
  Writer w = started(error, leader);
  w.u64(job);
  return w;
}

std::optional<Start> read_started(Reader& r) {
  Start start;
  start.error = r.i32();
  start.leader = r.i32();
  if (!r.ok()) return std::nullopt;
  return start;
}

namespace {

void write_leader_end(Writer& w, const siginfo_t& info) {
  w.i32(info.si_pid);
  w.i32(info.si_code);
  w.i32(info.si_status);
}

}  // namespace

Writer exited(const siginfo_t& info) {
  Writer w(Type::Exited);
  write_leader_end(w, info);
  return w;
}

Writer exited(std::uint64_t job, const siginfo_t& info) {
  Writer w(Type::Exited);
  w.u64(job);
  write_leader_end(w, info);
  return w;
}

std::optional<LeaderEnd> read_exited(Reader& r) {
  LeaderEnd end;
  r.i32();  // the leader's pid
  const int code = r.i32();
  end.status = r.i32();
  if (!r.ok()) return std::nullopt;
  // A leader killed by signal 9 reports CLD_KILLED and 9, giving signaled true and status 9; one
  // that exits with 9 reports CLD_EXITED, giving signaled false and the same status.
  end.signaled = code != CLD_EXITED;
  return end;
}

Writer reaper_lost(std::uint64_t job, ReaperLoss why) {
  Writer w(Type::ReaperLost);
  w.u64(job);
  w.u8(static_cast<std::uint8_t>(why));
  return w;
}

Writer tree_empty(std::uint64_t job) {
  Writer w(Type::TreeEmpty);
  w.u64(job);
  return w;
}

}  // namespace vaxo::job_wire
