// Taking over the activated listener, checked in order: LISTEN_PID, LISTEN_FDS, then the descriptor.
#include "gate/activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "common/os_error.hpp"

namespace gate {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

common::failure errnoFailure(int err) { return {common::errnoText(err)}; }

// Whether `fd` is a socket a stream listener can be taken over from, and a Unix-domain one: a
// stream socket that listens (SO_ACCEPTCONN: one that does not would fail every accept), of a
// family a stream listener is made from. A failure is the cause, an errno's text.
common::result<bool> unixListener(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errnoFailure(errno);
  if (type != SOCK_STREAM) return errnoFailure(EPROTOTYPE);
  int listening = 0;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0)
    return errnoFailure(errno);
  // What accept says of a socket that does not listen.
  if (!listening) return errnoFailure(EINVAL);
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errnoFailure(errno);
  int family = addr.ss_family;
  if (family != AF_UNIX && family != AF_INET && family != AF_INET6)
    return errnoFailure(EAFNOSUPPORT);
  return family == AF_UNIX;
}

}  // namespace

common::result<common::uniqueFd> activationListener(int fd) {
  // Compared as text, so "0123", "+123" or " 123" never pass for pid 123.
  std::string pid = envValue("LISTEN_PID");
  if (pid != fmt::format("{}", ::getpid()))
    return common::failure{fmt::format("LISTEN_PID={} is not this process", common::logQuote(pid))};

  std::string fds = envValue("LISTEN_FDS");
  if (fds != "1")
    return common::failure{fmt::format("LISTEN_FDS={}, want exactly one listening socket",
                            common::logQuote(fds))};

  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    if (::unsetenv(name) != 0)
      return common::failure{fmt::format("cannot clear the activation environment: {}",
                              common::errnoText(errno))};
  }

  // Inherited descriptors are untrusted: the duplicate is checked before it is used.
  common::uniqueFd listener(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!listener)
    return common::failure{fmt::format("the activated descriptor is not a listening socket: {}",
                            common::errnoText(errno))};
  common::result<bool> isUnix = unixListener(listener.get());
  if (!isUnix.ok())
    return common::because("the activated descriptor is not a listening socket", isUnix.fault());

  if (::close(fd) != 0)
    return common::failure{fmt::format("cannot close the inherited descriptor: {}", common::errnoText(errno))};

  if (!isUnix.value()) return common::failure{"the activated socket is not a unix socket"};
  return listener;
}

}  // namespace gate
