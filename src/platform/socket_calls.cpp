/*
 * Wraps socket system calls: new descriptors go straight into a UniqueFd that owns them, while
 * shutdown results are dropped, so callers learn of no failure there.
 */
#include "platform/socket_calls.hpp"

#include <sys/socket.h>

namespace vaxo {

UniqueFd open_socket(int family, int type, int protocol) {
  return UniqueFd(::socket(family, type | SOCK_CLOEXEC, protocol));
}

UniqueFd accept_connection(int listener) { return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

void stop_sending(int socket) { (void)::shutdown(socket, SHUT_WR); }

void hang_up(int socket) { (void)::shutdown(socket, SHUT_RDWR); }

}  // namespace vaxo
