// containerdRig: a private containerd for one test, driven through ctr, torn down with its object.
// A private containerd for one test: its own root, state, sockets and config.toml under the
// test's directory, containers in a namespace of their own whose name also roots their cgroups,
// so the teardown finds everything it made. The CRI plugin is off unless asked for; then it
// has a runtime entry `zorv` for a given binary, the pod annotation se.zorv.config-id passed
// through, and no CNI (pods use the host network). Stopped, with the task shims it started,
// by the destructor.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/kit/runc.hpp"

namespace kit {

class containerdRig {
 public:
  containerdRig() = default;
  containerdRig(const containerdRig&) = delete;
  containerdRig& operator=(const containerdRig&) = delete;
  ~containerdRig() { stop(); }

  struct criSetup {
    std::string runtimeBinary;  // the `zorv` runtime entry's BinaryName
    std::string sandboxImage;   // imported into k8s.io before the first pod
  };

  // Empty when containerd answers; otherwise why it could not start (for a skip message).
  std::string start(const std::string& dir, std::chrono::milliseconds timeout = 30s,
                    const criSetup* cri = nullptr);
  void stop();

  // `ctr -a SOCKET -n NAMESPACE ARGS...`, in our namespace unless another is named.
  runOutcome ctr(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
  runOutcome ctrIn(const std::string& ns, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = 60s);
  // Builds an OCI image layout from ROOTFS with ENV as the image's own environment (its command
  // sleeps, so it serves as a pod sandbox too), tars it and `ctr image import`s it into NS (ours
  // when empty); returns the image's name. Throws on failure.
  std::string importImage(const std::string& rootfs, const std::vector<std::string>& env,
                          const std::string& ns = "");
  static constexpr const char* criNamespace = "k8s.io";
  const std::string& socket() const { return socket_; }

  // The bundle the task shim gives the runtime for container ID.
  std::string bundleOf(const std::string& id) const;
  const std::string& ns() const { return ns_; }
  std::string log() const;

 private:
  std::string dir_;
  std::string ns_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kit
