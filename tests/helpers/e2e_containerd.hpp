#pragma once
// A private containerd for one test: its own root, state, sockets and config.toml under the
// test's directory, no CRI plugin (nothing here speaks CRI), containers in a namespace of their
// own whose name also roots their cgroups, so the teardown finds everything it made. Stopped,
// with the task shims it started, by the destructor.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/helpers/e2e_support.hpp"

namespace e2e {

class Containerd {
 public:
  Containerd() = default;
  Containerd(const Containerd&) = delete;
  Containerd& operator=(const Containerd&) = delete;
  ~Containerd() { stop(); }

  // Empty when containerd answers; otherwise why it could not start (for a skip message).
  std::string start(const std::string& dir, std::chrono::milliseconds timeout = 30s);
  void stop();

  // `ctr -a SOCKET -n NAMESPACE ARGS...`
  RunResult ctr(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
  // Builds an OCI image layout from ROOTFS with ENV as the image's own environment, tars it and
  // `ctr image import`s it; returns the image's name. Throws on failure.
  std::string importImage(const std::string& rootfs, const std::vector<std::string>& env);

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

}  // namespace e2e
