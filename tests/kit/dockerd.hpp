// dockerdRig: a private Docker Engine for one test, without networking, torn down with its object.
// A private Docker Engine for one test: its own data and exec roots under the test's directory,
// its API on /var/run/docker.sock of the test's mount namespace, no networking (no bridge, no
// iptables), containers in cgroups under a parent of its own that ends in /docker, so their
// cgroup paths read like the cgroupfs driver's /docker/<id>. Stopped, with everything it
// started, by the destructor.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/kit/runc.hpp"

namespace kit {

class dockerdRig {
 public:
  struct daemonOptions {
    std::map<std::string, std::string> runtimes;  // name -> executable path
    std::chrono::milliseconds startTimeout = 45s;
  };

  dockerdRig() = default;
  dockerdRig(const dockerdRig&) = delete;
  dockerdRig& operator=(const dockerdRig&) = delete;
  ~dockerdRig() { stop(); }

  // Empty when the engine answers; otherwise why it could not start (for a skip message).
  std::string start(const std::string& dir, const daemonOptions& options);
  void stop();

  runOutcome docker(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
  // Imports ROOTFS as an image offline and returns its name; throws on failure.
  std::string importRootfs(const std::string& rootfs, const std::string& name);

  static constexpr const char* socket = "/var/run/docker.sock";
  const std::string& cgroupRoot() const { return cgroupRoot_; }
  std::string log() const;

 private:
  std::string dir_;
  std::string cgroupRoot_;
  pid_t pid_ = -1;
};

}  // namespace kit
