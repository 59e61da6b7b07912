// Attesting a peer: its credentials, its container cgroup and the engine's confirmation.
#include "gate/attest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/log_quote.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace gate {

namespace {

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

// Whether `pid` has begun to exit (PF_EXITING in the flags of /proc/<pid>/stat). From that
// moment the kernel shows "/" on cgroup v1 hierarchies in its cgroup file, long before its
// pidfd turns readable: that "/" is no fact about where the peer ran. A file that cannot be
// read means the process is gone.
bool exiting(pid_t pid) {
  constexpr unsigned long kPfExiting = 0x4;
  std::string path = fmt::format("/proc/{}/stat", pid);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return true;
  // Past the command name: state, ppid, pgrp, session, tty_nr, tpgid, then flags.
  int field = 0;
  std::size_t i = at + 1;
  while (i < stat.size() && field < 7) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    if (++field == 7) break;
    while (i < stat.size() && stat[i] != ' ') ++i;
  }
  unsigned long flags = 0;
  auto [end, ec] = std::from_chars(stat.data() + i, stat.data() + stat.size(), flags);
  (void)end;
  return ec != std::errc() || (flags & kPfExiting) != 0;
}

std::string exitedError(pid_t pid) { return cgroupError(pid, "process exited"); }

// containerOf for the peer of `conn`, proven to be the peer's own file. The pin decides
// first: once the peer is seen ending, nothing its cgroup file said counts.
ContainerResult containerOfPeer(Connection& conn, pid_t pid, const attestOptions& options) {
  const auto& afterCgroupRead = options.afterCgroupRead;
  if (!options.pinPeer) {
    ContainerResult r = containerOf(pid);
    if (r.error.empty() && afterCgroupRead) afterCgroupRead(pid);
    return r;
  }
  Pin pin = pinPeer(conn, pid);
  if (!pin.error.empty()) return {{}, std::move(pin.error), {}};
  ContainerResult r = containerOf(pid);
  if (r.error.empty() && afterCgroupRead) afterCgroupRead(pid);
  if (ended(pin.fd.get())) return {{}, exitedError(pid), {}};
  // Only a file that names no container can be the picture of an exit under way; the pin is
  // asked again after the flags, so a pid that was reused meanwhile is not judged instead.
  if ((!r.error.empty() || r.id.empty()) && (exiting(pid) || ended(pin.fd.get())))
    return {{}, exitedError(pid), {}};
  return r;
}

std::string readWhole(const std::string& path, std::string& text) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fileError("open", path, errno);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fileError("read", path, errno);
    if (n == 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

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
  return {peerCredentials{c.pid, c.uid, c.gid}, {}};
}

ContainerResult containerOf(pid_t pid) {
  std::string text;
  if (std::string err = readWhole(fmt::format("/proc/{}/cgroup", pid), text); !err.empty())
    return {{}, cgroupError(pid, err), {}};
  std::string_view id = findContainerId(text);
  if (id.empty()) return {};
  return {std::string(id), {}, containerCgroup(text, id)};
}

std::string containerCgroup(std::string_view text, std::string_view id) {
  auto from = static_cast<std::size_t>(id.data() - text.data());
  std::size_t lineStart = text.rfind('\n', from);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::size_t segmentEnd = text.find_first_of("/\n", from + id.size());
  if (segmentEnd == std::string_view::npos) segmentEnd = text.size();
  return std::string(text.substr(lineStart, segmentEnd - lineStart));
}

bool withinCgroup(std::string_view text, std::string_view cgroup) {
  // "hierarchy-id:controllers:" names the hierarchy; the same line of the other file is the
  // one to compare.
  std::size_t c1 = cgroup.find(':');
  std::size_t c2 = c1 == std::string_view::npos ? c1 : cgroup.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  std::string_view hierarchy = cgroup.substr(0, c2 + 1);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with(hierarchy)) continue;
    return line == cgroup || (line.starts_with(cgroup) && line[cgroup.size()] == '/');
  }
  return false;
}

std::string judgeHostPeer(const peerCredentials& cred, std::string_view containerId) {
  if (cred.uid != 0) return fmt::format("peer pid {} uid {} is not root", cred.pid, cred.uid);
  if (containerId.empty()) return {};
  return fmt::format("peer pid {} runs in container {}; the tool runs on the host", cred.pid,
                     shortId(containerId));
}

boost::asio::awaitable<AttestResult> attest(Connection& conn, engineInspector& inspector,
                                            std::string_view key, attestOptions options) {
  auto refused = [](std::string message) { return AttestResult{{}, "refused", std::move(message), {}}; };
  auto failed = [](std::string message) { return AttestResult{{}, "failed", std::move(message), {}}; };
  PeerCredResult pc = peerCred(conn);
  if (!pc.error.empty()) co_return failed(std::move(pc.error));
  ContainerResult c = containerOfPeer(conn, pc.cred.pid, options);
  if (!c.error.empty()) co_return failed(std::move(c.error));
  if (c.id.empty())
    co_return refused(fmt::format(
        "peer pid {} uid {} is not a container process; host tools invoke the CLI directly",
        pc.cred.pid, pc.cred.uid));
  AnnotationResult a = co_await inspector.annotation(c.id, std::string(key));
  if (!a.error.empty()) co_return failed(std::move(a.error));
  if (a.value == "host-cli")
    co_return refused(
        fmt::format("container {} claims the host-cli identity; refused", shortId(c.id)));
  // The identity reaches the tools' command lines, where a leading "-" reads as an option.
  if (a.value.starts_with('-'))
    co_return refused(fmt::format("container {} claims the identity {}, which begins with \"-\"; "
                                  "refused",
                                  shortId(c.id), common::logQuote(a.value)));

  // Anyone who can name a cgroup can name it after a container: the peer counts as inside
  // only when it shares the cgroup of the process the engine runs as that container.
  if (a.statePid <= 0)
    co_return refused(fmt::format("peer pid {} uid {} names container {}, which is not running; "
                                  "refused",
                                  pc.cred.pid, pc.cred.uid, shortId(c.id)));
  auto mainPid = static_cast<pid_t>(a.statePid);
  // The container's own main process needs no second look: its file has just been read, pinned.
  if (mainPid == pc.cred.pid) co_return AttestResult{std::move(a.value), {}, {}, std::move(c.id)};
  std::string mainText;
  if (std::string err = readWhole(fmt::format("/proc/{}/cgroup", mainPid), mainText); !err.empty())
    co_return failed(fmt::format("cannot read cgroup of container {} process {}: {}",
                                 shortId(c.id), mainPid, err));
  if (!withinCgroup(mainText, c.cgroup))
    co_return refused(fmt::format("peer pid {} uid {} is not inside container {}: its cgroup is "
                                  "not that of the container's process {}; refused",
                                  pc.cred.pid, pc.cred.uid, shortId(c.id), mainPid));
  co_return AttestResult{std::move(a.value), {}, {}, std::move(c.id)};
}

std::string authorizeInternalPeer(Connection& conn) { return authorizeInternalPeer(conn, {}); }

std::string authorizeInternalPeer(Connection& conn, const attestOptions& options) {
  PeerCredResult pc = peerCred(conn);
  if (!pc.error.empty()) return pc.error;
  ContainerResult c = containerOfPeer(conn, pc.cred.pid, options);
  if (!c.error.empty()) return c.error;
  return judgeHostPeer(pc.cred, c.id);
}

}  // namespace gate
