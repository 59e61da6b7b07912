// Container peers for black-box tests: processes placed in cgroups that look like containers.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/kit/io.hpp"
#include "tests/kit/peer.hpp"

namespace kit {

namespace {

struct hierarchy {
  std::string mount;    // e.g. /sys/fs/cgroup/systemd
  std::string ownPath;  // this process's cgroup in it, e.g. "/"
  std::string key;      // how cgroup files name it: "name=systemd", "pids", "" (unified)
};

// A hierarchy without controllers is the gentlest to place processes in: a named v1 hierarchy
// first, then pids, then the unified one.
hierarchy findHierarchy() {
  std::string named, pids, unified;
  std::string namedKey;
  for (const mountEntry& m : mountEntries()) {
    if (m.type == "cgroup") {
      if (auto at = m.options.find("name="); at != std::string::npos && named.empty()) {
        named = m.point;
        namedKey = m.options.substr(at, m.options.find(',', at) - at);
      } else if (("," + m.options + ",").find(",pids,") != std::string::npos) {
        pids = m.point;
      }
    } else if (m.type == "cgroup2" && unified.empty()) {
      unified = m.point;
    }
  }
  // The key by which /proc/self/cgroup names the hierarchy.
  std::string mount, key;
  if (!named.empty()) {
    mount = named;
    key = namedKey;
  } else if (!pids.empty()) {
    mount = pids;
    key = "pids";
  } else if (!unified.empty()) {
    mount = unified;
    key = "";
  } else {
    throw std::runtime_error("testkit: no cgroup hierarchy mounted");
  }
  std::string own = cgroupOf(0, key);
  return {mount, own.empty() ? "/" : own, key};
}

std::atomic<unsigned> peerCounter{0};

// Removes a cgroup directory tree; cgroup files go with their directory, so rmdir alone.
void removeCgroupTree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_directory(ec)) removeCgroupTree(e.path());
  ::rmdir(dir.c_str());
}

// Directories of test processes that died before their peers were destroyed (a crash, a
// timeout, an exit past the destructors) go when the next test places a peer.
void sweepStale(const std::string& hierarchy) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(hierarchy, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("zorv-testkit.")) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 13));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) removeCgroupTree(e.path());
  }
}

// Peers still alive when the test process exits without destroying them.
std::mutex livePeersMu;
std::set<peerProcess*> livePeers;

void endLivePeers() {
  std::set<peerProcess*> peers;
  {
    std::lock_guard lock(livePeersMu);
    peers = livePeers;
  }
  for (peerProcess* p : peers) p->exit();
}

void prepareOnce(const std::string& hierarchy) {
  static std::once_flag once;
  std::call_once(once, [&] {
    sweepStale(hierarchy);
    std::atexit(endLivePeers);
  });
}

void sendByte(int fd, char c) {
  while (::send(fd, &c, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The child's whole life: only system calls, no allocation (it was forked from a threaded
// process).
[[noreturn]] void childMain(int control, uid_t uid) {
  if (uid != 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(120);
  }
  char msg[sizeof(sockaddr_un::sun_path) + 2];
  for (;;) {
    ssize_t n = ::recv(control, msg, sizeof msg - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || msg[0] != 'C') ::_exit(0);
    msg[n] = '\0';
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::size_t len = static_cast<std::size_t>(n - 1);
    std::memcpy(a.sun_path, msg + 1, len);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = 0;
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1)) != 0)
      err = errno;
    iovec iov{&err, sizeof err};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (err == 0) {
      mh.msg_control = cbuf;
      mh.msg_controllen = sizeof cbuf;
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &s, sizeof(int));
    }
    while (::sendmsg(control, &mh, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (s >= 0) ::close(s);
  }
}

}  // namespace

peerOptions onHost(uid_t uid) {
  peerOptions o;
  o.uid = uid;
  return o;
}

peerOptions inContainer(std::string containerId, cgroupForm form, uid_t uid) {
  peerOptions o;
  o.form = form;
  o.containerId = std::move(containerId);
  o.uid = uid;
  return o;
}

peerOptions inCgroup(std::string customPath, uid_t uid) {
  peerOptions o;
  o.form = cgroupForm::custom;
  o.customPath = std::move(customPath);
  o.uid = uid;
  return o;
}

peerOptions inCgroupOf(const peerProcess& other, std::string sub, uid_t uid) {
  if (other.cgroupDir().empty()) throw std::runtime_error("testkit: that peer has no cgroup of its own");
  peerOptions o;
  o.form = cgroupForm::join;
  o.customPath = other.cgroupDir() + (sub.empty() ? "" : "/" + sub);
  o.uid = uid;
  return o;
}

peerOptions inCgroupOfProcess(pid_t pid, uid_t uid) {
  hierarchy h = findHierarchy();
  std::string cgroup = cgroupOf(pid, h.key);
  if (cgroup.empty())
    throw std::runtime_error(fmt::format("testkit: no cgroup of pid {} on {}", pid, h.mount));
  peerOptions o;
  o.form = cgroupForm::join;
  o.customPath = h.mount + cgroup;
  o.uid = uid;
  return o;
}

std::string cgroupHierarchy() {
  hierarchy h = findHierarchy();
  return h.mount + (h.ownPath == "/" ? "" : h.ownPath);
}

peerProcess::peerProcess(peerOptions options) {
  std::string dir;
  if (options.form == cgroupForm::join) {
    // Components below the other peer's directory that do not exist yet are this peer's.
    std::filesystem::path target(options.customPath);
    std::vector<std::string> missing;
    for (auto p = target; !std::filesystem::exists(p); p = p.parent_path()) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0)
        throw std::runtime_error(fmt::format("testkit: mkdir {}: {}", *it, std::strerror(errno)));
      madeDirs_.push_back(*it);
    }
    cgroupDir_ = target.string();
  } else if (options.form != cgroupForm::host) {
    std::string rel;
    switch (options.form) {
      case cgroupForm::systemdScope: rel = "system.slice/docker-" + options.containerId + ".scope"; break;
      case cgroupForm::cgroupfs: rel = "docker/" + options.containerId; break;
      case cgroupForm::custom: rel = options.customPath; break;
      case cgroupForm::host:
      case cgroupForm::join: break;
    }
    std::string hierarchy = cgroupHierarchy();
    prepareOnce(hierarchy);
    dir = hierarchy + fmt::format("/zorv-testkit.{}.{}", ::getpid(), peerCounter++);
    if (::mkdir(dir.c_str(), 0755) != 0)
      throw std::runtime_error(fmt::format("testkit: mkdir {}: {}", dir, std::strerror(errno)));
    madeDirs_.push_back(dir);
    std::istringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      dir += "/" + part;
      if (::mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error(fmt::format("testkit: mkdir {}: {}", dir, std::strerror(errno)));
      madeDirs_.push_back(dir);
    }
    cgroupDir_ = dir;
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("testkit: socketpair");
  common::uniqueFd controlEnd(sv[1]);
  launchSpec spec;
  uid_t uid = options.uid;
  spec.body = [uid]() -> int { childMain(3, uid); };
  // Hold nothing of the test's: a copy of one of its connections would keep it open.
  spec.fds = {{3, controlEnd.get()}};
  spec.closeFrom = 4;
  pid_t pid;
  try {
    pid = launch(spec).release();
  } catch (const std::exception& e) {
    ::close(sv[0]);
    throw std::runtime_error(std::string("testkit: ") + e.what());
  }
  controlEnd.reset();
  pid_ = pid;
  alive_ = true;
  {
    std::lock_guard lock(livePeersMu);
    livePeers.insert(this);
  }
  control_ = sv[0];
  if (!cgroupDir_.empty()) {
    std::ofstream procs(cgroupDir_ + "/cgroup.procs");
    procs << pid << std::flush;
    if (!procs) {
      exit();
      throw std::runtime_error("testkit: cannot move the peer into " + cgroupDir_);
    }
  }
}

peerProcess::~peerProcess() {
  exit();
  {
    std::lock_guard lock(livePeersMu);
    livePeers.erase(this);
  }
  if (control_ >= 0) ::close(control_);
}

common::uniqueFd peerProcess::connect(const std::string& path) {
  if (!alive_) throw std::runtime_error("testkit: the peer has exited");
  std::string msg = "C" + path;
  if (::send(control_, msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
    throw std::runtime_error("testkit: the peer is gone");
  int err = 0;
  iovec iov{&err, sizeof err};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  ssize_t n;
  while ((n = ::recvmsg(control_, &mh, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) throw std::runtime_error("testkit: the peer did not answer");
  if (err != 0) {
    errno = err;
    return common::uniqueFd();
  }
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  if (!cm || cm->cmsg_type != SCM_RIGHTS) throw std::runtime_error("testkit: no descriptor from the peer");
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return common::uniqueFd(fd);
}

void peerProcess::exit() {
  if (alive_) {
    alive_ = false;
    sendByte(control_, 'Q');
    killAndReap(pid_, SIGKILL);
  }
  for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) ::rmdir(it->c_str());
  madeDirs_.clear();
}

}  // namespace kit
