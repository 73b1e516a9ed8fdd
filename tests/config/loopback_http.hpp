#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the start page's probe and
// navigation: it records every request (method, path, user agent) and answers
// with a fixed status, or drops the connection without an answer, or holds
// it open without ever answering.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"

namespace vaxo::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string user_agent;
};

class LoopbackHttp {
 public:
  enum class Mode { Answer, Drop, Stall };

  explicit LoopbackHttp(Mode mode = Mode::Answer, int status = 200);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const;

  // A loopback port that refuses connections (bound once, then released).
  static std::uint16_t refused_port();

 private:
  void serve();
  void handle(UniqueFd conn);

  Mode mode_;
  int status_;
  UniqueFd listener_;
  UniqueFd stop_;  // eventfd
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<UniqueFd> held_;  // stalled connections, closed at the end
  std::thread thread_;
};

}  // namespace vaxo::test
