#include "gate/attest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/os_error.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace gate {

std::function<void(pid_t)> afterCgroupRead;

namespace {

std::atomic<bool> pinning{true};

std::string_view shortId(std::string_view id) { return id.substr(0, 12); }

// The container pattern, "docker[-/]([0-9a-f]{64})", as a table built at compile time: a
// fixed-length pattern whose every match starts at an occurrence of "docker", so trying those
// occurrences left to right finds exactly the leftmost match a regex search would.
constexpr std::array<bool, 256> makeLowerHex() {
  std::array<bool, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'f'; ++c) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kLowerHex = makeLowerHex();
constexpr std::string_view kDocker = "docker";
constexpr std::size_t kIdLength = 64;

std::string cgroupError(pid_t pid, std::string_view cause) {
  return fmt::format("cannot read cgroup of peer pid {}: {}", pid, cause);
}

// A pidfd for the peer process. SO_PEERPIDFD refers to the very process that connected;
// pidfd_open of the reported pid, where the kernel lacks it, only narrows the window: the pid
// may already belong to another process by the time it is opened.
struct Pin {
  common::UniqueFd fd;
  std::string error;
};

Pin pinPeer(Connection& conn, pid_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0)
    return {common::UniqueFd(fd), {}};
  int err = errno;
  if (err == ESRCH) return {{}, cgroupError(pid, "process exited")};
  // Only a kernel without the option falls back to the weaker pin, never a passing failure.
  if (err != ENOPROTOOPT)
    return {{}, cgroupError(pid, fmt::format("getsockopt SO_PEERPIDFD: {}", common::errnoText(err)))};
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  if (r >= 0) return {common::UniqueFd(static_cast<int>(r)), {}};
  err = errno;
  if (err == ESRCH) return {{}, cgroupError(pid, "process exited")};
  return {{}, cgroupError(pid, fmt::format("pidfd_open: {}", common::errnoText(err)))};
}

// A pidfd turns readable when its process ends; until then the pid cannot have been reused.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r != 0;
}

// containerOf for the peer of `conn`, proven to be the peer's own file.
ContainerResult containerOfPeer(Connection& conn, pid_t pid) {
  if (!pinning.load(std::memory_order_relaxed)) {
    ContainerResult r = containerOf(pid);
    if (r.error.empty() && afterCgroupRead) afterCgroupRead(pid);
    return r;
  }
  Pin pin = pinPeer(conn, pid);
  if (!pin.error.empty()) return {{}, std::move(pin.error)};
  ContainerResult r = containerOf(pid);
  if (!r.error.empty()) return r;
  if (afterCgroupRead) afterCgroupRead(pid);
  if (ended(pin.fd.get())) return {{}, cgroupError(pid, "process exited")};
  return r;
}

}  // namespace

void setPeerPinning(bool on) { pinning.store(on, std::memory_order_relaxed); }

std::string_view findContainerId(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kDocker, from);
    if (at == std::string_view::npos) return {};
    std::size_t id = at + kDocker.size() + 1;
    if (id + kIdLength <= text.size() && (text[id - 1] == '-' || text[id - 1] == '/')) {
      std::size_t i = 0;
      while (i < kIdLength && kLowerHex[static_cast<unsigned char>(text[id + i])]) ++i;
      if (i == kIdLength) return text.substr(id, kIdLength);
    }
    from = at + 1;
  }
}

PeerCredResult peerCred(Connection& conn) {
  if (!conn.is_open())
    return {{}, fmt::format("cannot access connection fd: {}", common::errnoText(EBADF))};
  ::ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return {{}, fmt::format("cannot read peer credentials: {}", common::errnoText(errno))};
  return {ucred{c.pid, c.uid, c.gid}, {}};
}

ContainerResult containerOf(pid_t pid) {
  std::string path = fmt::format("/proc/{}/cgroup", pid);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, cgroupError(pid, common::fileError("open", path, errno))};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, cgroupError(pid, common::fileError("read", path, errno))};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return {std::string(findContainerId(text)), {}};
}

std::string judgeHostPeer(const ucred& cred, std::string_view containerId) {
  if (cred.uid != 0) return fmt::format("peer pid {} uid {} is not root", cred.pid, cred.uid);
  if (containerId.empty()) return {};
  return fmt::format("peer pid {} runs in container {}; the tool runs on the host", cred.pid,
                     shortId(containerId));
}

boost::asio::awaitable<AttestResult> attest(Connection& conn, engineInspector& inspector,
                                            std::string_view key) {
  PeerCredResult pc = peerCred(conn);
  if (!pc.error.empty()) co_return AttestResult{{}, "failed", std::move(pc.error)};
  ContainerResult c = containerOfPeer(conn, pc.cred.pid);
  if (!c.error.empty()) co_return AttestResult{{}, "failed", std::move(c.error)};
  if (c.id.empty())
    co_return AttestResult{
        {}, "refused",
        fmt::format("peer pid {} uid {} is not a container process; host tools invoke the CLI "
                    "directly",
                    pc.cred.pid, pc.cred.uid)};
  AnnotationResult a = co_await inspector.annotation(c.id, std::string(key));
  if (!a.error.empty()) co_return AttestResult{{}, "failed", std::move(a.error)};
  if (a.value == "host-cli")
    co_return AttestResult{
        {}, "refused",
        fmt::format("container {} claims the host-cli identity; refused", shortId(c.id))};
  co_return AttestResult{std::move(a.value), {}, {}};
}

std::string authorizeInternalPeer(Connection& conn) {
  PeerCredResult pc = peerCred(conn);
  if (!pc.error.empty()) return pc.error;
  ContainerResult c = containerOfPeer(conn, pc.cred.pid);
  if (!c.error.empty()) return c.error;
  return judgeHostPeer(pc.cred, c.id);
}

}  // namespace gate
