#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace vaxo::test {

namespace {

UniqueFd bound_loopback_socket(std::uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    auto end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
  }
  return {};
}

const char* reason(int status) { return status < 400 ? "OK" : "Error"; }

}  // namespace

LoopbackHttp::LoopbackHttp(Mode mode, int status) : mode_(mode), status_(status) {
  listener_ = bound_loopback_socket(&port_);
  if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("listen failed");
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
  std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<SeenRequest> LoopbackHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint16_t LoopbackHttp::refused_port() {
  std::uint16_t port = 0;
  bound_loopback_socket(&port);  // closed again at once: nothing listens there
  return port;
}

void LoopbackHttp::serve() {
  while (true) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handle(std::move(conn));
  }
}

void LoopbackHttp::handle(UniqueFd conn) {
  // Read the request head (the requests here carry no body), bounded in time.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[0].revents) return;
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest seen;
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  seen.method = head.substr(0, sp1);
  seen.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  seen.user_agent = header_value(head, "User-Agent");
  const bool is_head = seen.method == "HEAD";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
  }
  switch (mode_) {
    case Mode::Drop:
      return;  // closed without an answer: a network error for the client
    case Mode::Stall: {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(conn));
      return;
    }
    case Mode::Answer:
      break;
  }
  const std::string body = "<!DOCTYPE html><html><head><title>remote</title></head><body id=\"remote\">remote</body></html>";
  std::string response = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!is_head) response += body;
  std::size_t off = 0;
  while (off < response.size()) {
    ssize_t n = ::send(conn.get(), response.data() + off, response.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace vaxo::test
