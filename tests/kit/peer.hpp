// peerProcess: a forked child in a cgroup of the test's choosing that connects on request.
// Peers: forked children that sit in a cgroup of the test's choosing (a container's scope, a
// cgroupfs path, the host) and connect on request, handing the descriptor back to the test.
//
//   peerProcess peer(inContainer(containerId(1)));   // in a docker-<id>.scope cgroup
//   common::uniqueFd c = peer.connect(path);
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"

namespace kit {

// ---- peers --------------------------------------------------------------------------------

enum class cgroupForm {
  host,         // stays in the test's own cgroup
  systemdScope, // .../system.slice/docker-<id>.scope
  cgroupfs,     // .../docker/<id>
  custom,       // .../<customPath>, taken as it is
  join,         // customPath is an absolute cgroup directory (another peer's), made if missing
};

struct peerOptions {
  cgroupForm form = cgroupForm::host;
  std::string containerId;  // for systemdScope and cgroupfs
  std::string customPath;   // for custom: relative path under the test's cgroup directory
  uid_t uid = 0;            // setresuid (and gid the same) in the child when not 0
};
peerOptions onHost(uid_t uid = 0);
peerOptions inContainer(std::string containerId, cgroupForm form = cgroupForm::systemdScope,
                        uid_t uid = 0);
peerOptions inCgroup(std::string customPath, uid_t uid = 0);
class peerProcess;
// In the cgroup of `other`, or in `sub` below it (made for this peer and removed with it).
peerOptions inCgroupOf(const peerProcess& other, std::string sub = "", uid_t uid = 0);
// In the cgroup of any process (an engine's container process), on the hierarchy peers are
// placed in.
peerOptions inCgroupOfProcess(pid_t pid, uid_t uid = 0);

// A forked child that sits in a cgroup of its own choosing and connects on request; the
// connected descriptor comes back to the test, the child keeps none and lives until exit().
class peerProcess {
 public:
  explicit peerProcess(peerOptions options = {});
  ~peerProcess();
  peerProcess(const peerProcess&) = delete;
  peerProcess& operator=(const peerProcess&) = delete;

  // Connects from the child; an invalid fd (errno set) when the connect failed.
  common::uniqueFd connect(const std::string& path);
  pid_t pid() const { return pid_; }
  // The cgroup directory the child was placed in (empty for host).
  const std::string& cgroupDir() const { return cgroupDir_; }
  // Kills and reaps the child (pid() still names it); its connections stay open on the test's side.
  void exit();

 private:
  pid_t pid_ = -1;  // kept after exit(), for the messages that name it
  bool alive_ = false;
  int control_ = -1;
  std::string cgroupDir_;
  std::vector<std::string> madeDirs_;  // deepest last
};

// The cgroup hierarchy peers are placed in (a mount under /sys/fs/cgroup), and this process's
// directory in it.
std::string cgroupHierarchy();

}  // namespace kit
