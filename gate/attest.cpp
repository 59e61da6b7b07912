// Attesting a peer: its credentials, its container cgroup and the engine's confirmation.
#include "gate/attest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/identity.hpp"
#include "common/io.hpp"
#include "common/log_quote.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace gate {

namespace {

std::string_view shortId(std::string_view id) { return id.substr(0, 12); }

common::failure cgroupError(pid_t pid, std::string_view cause) {
  return {fmt::format("cannot read cgroup of peer pid {}: {}", pid, cause)};
}

// A pidfd for the peer process. SO_PEERPIDFD refers to the very process that connected;
// pidfd_open of the reported pid, where the kernel lacks it, only narrows the window: the pid
// may already belong to another process by the time it is opened.
common::result<common::uniqueFd> pinPeer(connection& conn, pid_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0)
    return common::uniqueFd(fd);
  int err = errno;
  if (err == ESRCH) return cgroupError(pid, "process exited");
  // Only a kernel without the option falls back to the weaker pin, never a passing failure.
  if (err != ENOPROTOOPT)
    return cgroupError(pid, fmt::format("getsockopt SO_PEERPIDFD: {}", common::errnoText(err)));
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  if (r >= 0) return common::uniqueFd(static_cast<int>(r));
  err = errno;
  if (err == ESRCH) return cgroupError(pid, "process exited");
  return cgroupError(pid, fmt::format("pidfd_open: {}", common::errnoText(err)));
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
  common::uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

common::failure exitedError(pid_t pid) { return cgroupError(pid, "process exited"); }

// containerOf for the peer of `conn`, proven to be the peer's own file. The pin decides
// first: once the peer is seen ending, nothing its cgroup file said counts.
common::result<containerPlace> containerOfPeer(connection& conn, pid_t pid,
                                               const attestOptions& options) {
  const auto& afterCgroupRead = options.afterCgroupRead;
  if (!options.pinPeer) {
    auto r = containerOf(pid);
    if (r && afterCgroupRead) afterCgroupRead(pid);
    return r;
  }
  auto pin = pinPeer(conn, pid);
  if (!pin) return pin.fault();
  auto r = containerOf(pid);
  if (r && afterCgroupRead) afterCgroupRead(pid);
  if (ended(pin->get())) return exitedError(pid);
  // Only a file that names no container can be the picture of an exit under way; the pin is
  // asked again after the flags, so a pid that was reused meanwhile is not judged instead.
  if ((!r || !r->inContainer()) && (exiting(pid) || ended(pin->get()))) return exitedError(pid);
  return r;
}

}  // namespace

common::result<peerCredentials> peerCred(connection& conn) {
  if (!conn.is_open())
    return common::failure{
        fmt::format("cannot access connection fd: {}", common::errnoText(EBADF))};
  ::ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return common::failure{
        fmt::format("cannot read peer credentials: {}", common::errnoText(errno))};
  return peerCredentials{c.pid, c.uid, c.gid};
}

common::result<containerPlace> containerOf(pid_t pid) {
  auto text = common::readAll(fmt::format("/proc/{}/cgroup", pid));
  if (!text) return cgroupError(pid, text.error());
  containerMatch found = findContainer(*text);
  if (found.id.empty()) return containerPlace{};
  return containerPlace{std::string(found.id), containerCgroup(*text, found.id), found.kind};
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

common::status judgeHostPeer(const peerCredentials& cred, std::string_view containerId,
                             engine kind) {
  if (cred.uid != 0)
    return common::failure{fmt::format("peer pid {} uid {} is not root", cred.pid, cred.uid)};
  if (containerId.empty()) return {};
  return common::failure{fmt::format("peer pid {} runs in {} {}; the tool runs on the host",
                                     cred.pid, containerNoun(kind), shortId(containerId))};
}

boost::asio::awaitable<attestResult> attest(connection& conn, const engineInspectors& inspectors,
                                            std::string_view key, attestOptions options) {
  auto refused = [](std::string message) {
    return attestFailure{std::move(message), "refused"};
  };
  auto failed = [](common::failure f) { return attestFailure{std::move(f.message), "failed"}; };
  auto pc = peerCred(conn);
  if (!pc) co_return failed(pc.fault());
  const peerCredentials& cred = *pc;
  auto place = containerOfPeer(conn, cred.pid, options);
  if (!place) co_return failed(place.fault());
  if (!place->inContainer())
    co_return refused(fmt::format(
        "peer pid {} uid {} is not a container process; host tools invoke the CLI directly",
        cred.pid, cred.uid));
  containerPlace& c = *place;
  // Docker's containers keep the plain word, as they always had it.
  std::string_view noun = containerNoun(c.kind);
  engineInspector* inspector = inspectors.of(c.kind);
  if (!inspector)
    co_return failed({fmt::format("{} {} cannot be inspected: the gate has no client for {}",
                                  noun, shortId(c.id), engineName(c.kind))});
  auto answer = co_await inspector->annotation(c.id, std::string(key));
  if (!answer) co_return failed(answer.fault());
  inspectAnswer& a = *answer;
  // A pod's sandbox carries the pod's annotations, but what runs in it is the engine's, not
  // the tenant's.
  if (a.sandbox)
    co_return refused(fmt::format("peer pid {} uid {} is in {} {}, the sandbox of a pod, not one "
                                  "of its containers; refused",
                                  cred.pid, cred.uid, noun, shortId(c.id)));
  switch (common::judgeIdentity(a.value)) {
    case common::identityRefusal::none: break;
    case common::identityRefusal::hostIdentity:
      co_return refused(fmt::format("{} {} claims the {} identity; refused", noun, shortId(c.id),
                                    common::kHostIdentity));
    case common::identityRefusal::leadingDash:
      co_return refused(fmt::format("{} {} claims the identity {}, which begins with \"-\"; "
                                    "refused",
                                    noun, shortId(c.id), common::logQuote(a.value)));
  }

  // Anyone who can name a cgroup can name it after a container: the peer counts as inside
  // only when it shares the cgroup of the process the engine runs as that container.
  if (a.statePid <= 0)
    co_return refused(fmt::format("peer pid {} uid {} names {} {}, which is not running; "
                                  "refused",
                                  cred.pid, cred.uid, noun, shortId(c.id)));
  auto mainPid = static_cast<pid_t>(a.statePid);
  // The container's own main process needs no second look: its file has just been read, pinned.
  if (mainPid == cred.pid) co_return admission{std::move(a.value), std::move(c.id)};
  auto mainText = common::readAll(fmt::format("/proc/{}/cgroup", mainPid));
  if (!mainText)
    co_return failed(common::because(
        fmt::format("cannot read cgroup of {} {} process {}", noun, shortId(c.id), mainPid),
        mainText.fault()));
  if (!withinCgroup(*mainText, c.cgroup))
    co_return refused(fmt::format("peer pid {} uid {} is not inside {} {}: its cgroup is "
                                  "not that of the container's process {}; refused",
                                  cred.pid, cred.uid, noun, shortId(c.id), mainPid));
  co_return admission{std::move(a.value), std::move(c.id)};
}

common::status authorizeInternalPeer(connection& conn) { return authorizeInternalPeer(conn, {}); }

common::status authorizeInternalPeer(connection& conn, const attestOptions& options) {
  auto pc = peerCred(conn);
  if (!pc) return pc.fault();
  auto place = containerOfPeer(conn, pc->pid, options);
  if (!place) return place.fault();
  return judgeHostPeer(*pc, place->id, place->kind);
}

}  // namespace gate
