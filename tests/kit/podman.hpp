// podmanRig: a private Podman for one test, its store and API service torn down with its object.
// A private Podman for one test: its own store (root, runroot, tmpdir) and containers.conf
// under the test's directory, file locks instead of the host-wide shared-memory ones, no
// networking, the cgroupfs manager with containers under a cgroup parent of its own (whose last
// segment is libpod_parent, as Podman's default is), and its API service on
// /run/podman/podman.sock of the test's mount namespace, where the gate asks. Nothing in the
// host's store is touched. Stopped, with every container and conmon it started, by the
// destructor.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/kit/runc.hpp"

namespace kit {

class podmanRig {
 public:
  podmanRig() = default;
  podmanRig(const podmanRig&) = delete;
  podmanRig& operator=(const podmanRig&) = delete;
  ~podmanRig() { stop(); }

  // Empty when the API service answers; otherwise why Podman cannot run (for a skip message).
  std::string start(const std::string& dir, std::chrono::milliseconds timeout = 30s);
  void stop();

  // `podman GLOBAL-OPTIONS ARGS...` with the rig's store and configuration.
  runOutcome podman(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
  // `podman run -d --cgroup-parent PARENT ARGS...`: the container's id, or throws.
  std::string runDetached(const std::vector<std::string>& args);
  // Imports ROOTFS (a tarball of it) as an image and returns its name; throws on failure.
  std::string importRootfs(const std::string& rootfs, const std::string& name);
  // State.Pid of a container as the CLI reports it (0 when not running).
  pid_t mainPid(const std::string& id);

  static constexpr const char* socket = "/run/podman/podman.sock";
  const std::string& cgroupParent() const { return cgroupParent_; }
  std::string log() const;

 private:
  std::string dir_;
  std::string cgroupRoot_, cgroupParent_;
  pid_t pid_ = -1;
};

}  // namespace kit
