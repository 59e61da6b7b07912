// Starting and tearing down a private Docker Engine for one end-to-end test.
#include "tests/kit/dockerd.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kit {

std::string dockerdRig::log() const { return dir_.empty() ? "" : readFile(dir_ + "/dockerd.log"); }

std::string dockerdRig::start(const std::string& dir, const daemonOptions& o) {
  if (!exists("/usr/sbin/dockerd") || !exists("/usr/bin/docker")) {
    return "Docker Engine not installed (/usr/sbin/dockerd, /usr/bin/docker)";
  }
  // The engine's own containerd makes /opt/containerd (its opt plugin's default, which
  // dockerd does not let us move): a tmpfs over /opt keeps that in this mount namespace.
  if (!isolationProblem().empty()) return isolationProblem();
  if (::mount("zorv-opt", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("cannot mount a tmpfs on /opt: ") + std::strerror(errno);
  }
  dir_ = dir;
  cgroupRoot_ = "/zorv-e2e-" + randomHex(8);
  for (const char* sub : {"", "/data", "/exec", "/cli"}) ::mkdir((dir + sub).c_str(), 0700);
  std::string runtimes;
  for (const auto& [name, path] : o.runtimes) {
    if (!runtimes.empty()) runtimes += ",";
    runtimes += quotedString(name) + ":{\"path\":" + quotedString(path) + "}";
  }
  std::string cfg = "{\"data-root\":" + quotedString(dir + "/data") +
                    ",\"exec-root\":" + quotedString(dir + "/exec") +
                    ",\"pidfile\":" + quotedString(dir + "/docker.pid") +
                    ",\"hosts\":[" + quotedString(std::string("unix://") + socket) + "]" +
                    ",\"iptables\":false,\"ip6tables\":false,\"ip-forward\":false,\"ip-masq\":false"
                    ",\"bridge\":\"none\",\"userland-proxy\":false,\"storage-driver\":\"overlay2\""
                    ",\"exec-opts\":[\"native.cgroupdriver=cgroupfs\"]"
                    ",\"cgroup-parent\":" + quotedString(cgroupRoot_ + "/docker") +
                    ",\"runtimes\":{" + runtimes + "}}";
  writeFile(dir + "/daemon.json", cfg, 0600);
  return startDaemon(
      pid_, {"/usr/sbin/dockerd", "--config-file", dir + "/daemon.json"}, dir + "/dockerd.log", {},
      [&] { return docker({"version", "--format", "{{.Server.Version}}"}, 5s).ok(); }, o.startTimeout,
      [&] { stop(); });
}

runOutcome dockerdRig::docker(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"/usr/bin/docker", "-H", std::string("unix://") + socket};
  argv.insert(argv.end(), args.begin(), args.end());
  runOptions ro;
  ro.timeout = timeout;
  ro.env = {"DOCKER_CONFIG=" + dir_ + "/cli"};
  return run(argv, ro);
}

std::string dockerdRig::importRootfs(const std::string& rootfs, const std::string& name) {
  std::string tar = dir_ + "/image.tar";
  auto t = run({"/bin/tar", "-C", rootfs, "-cf", tar, "."});
  if (!t.ok()) throw std::runtime_error("tar: " + t.describe());
  auto r = docker({"import", tar, name});
  if (!r.ok()) throw std::runtime_error("docker import: " + r.describe());
  return name;
}

void dockerdRig::stop() {
  if (dir_.empty()) return;
  if (pid_ > 0) {
    auto ids = docker({"ps", "-aq"}, 20s);
    std::istringstream s(ids.out);
    for (std::string id; std::getline(s, id);) {
      if (!id.empty()) docker({"rm", "-f", id}, 30s);
    }
    stopChild(pid_, 20s);
    pid_ = -1;
  }
  killProcessesNaming(dir_);
  // The engine's mounts live in this namespace only, but the directory is removed after us.
  for (const char* sub : {"/exec", "/data"}) detachMountsUnder(dir_ + sub);
  if (!cgroupRoot_.empty()) removeCgroupTree(cgroupRoot_);
  dir_.clear();
}

}  // namespace kit
