// The peer process of an accepted connection, read from its credentials.
#include "gate/peer_pid.hpp"

#include <sys/socket.h>

namespace gate {

std::optional<pid_t> peerPid(int fd) {
  ::ucred c{};
  socklen_t len = sizeof c;
  // A peer outside our pid namespace's view is reported as pid 0: no process to name.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || c.pid <= 0) return std::nullopt;
  return c.pid;
}

}  // namespace gate
