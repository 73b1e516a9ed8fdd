#pragma once
// Socket calls beyond the rendezvous in instance_socket.hpp: opening a socket
// for a network library, accepting a connection, and shutting one down. Every
// descriptor made here is close-on-exec.

#include "support/unique_fd.hpp"

namespace vaxo {

// socket(2) with SOCK_CLOEXEC added; invalid on failure.
UniqueFd open_socket(int family, int type, int protocol);

// accept4(2) of one pending connection on `listener`; invalid on failure.
UniqueFd accept_connection(int listener);

// Tells the peer nothing more will be sent (shutdown SHUT_WR).
void stop_sending(int socket);

// Ends both directions (shutdown SHUT_RDWR): a thread blocked reading the
// socket wakes up, while the descriptor stays open for its owner to close.
void hang_up(int socket);

}  // namespace vaxo
