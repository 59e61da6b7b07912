// Starting and tearing down a private Podman and its API service for one end-to-end test.
#include "tests/kit/podman.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kit {
namespace {

// Whether the service answers its ping.
bool servicePings() {
  common::uniqueFd c = connectUnix(podmanRig::socket);
  if (!c) return false;
  std::string req = "GET /v4.0.0/libpod/_ping HTTP/1.0\r\nHost: podman\r\n\r\n";
  if (::write(c.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos;
}

}  // namespace

std::string podmanRig::log() const { return dir_.empty() ? "" : readFile(dir_ + "/podman.log"); }

std::string podmanRig::start(const std::string& dir, std::chrono::milliseconds timeout) {
  if (!exists("/usr/bin/podman") || !exists("/usr/bin/conmon")) {
    return "Podman not installed (/usr/bin/podman, /usr/bin/conmon)";
  }
  if (!isolationProblem().empty()) return isolationProblem();
  dir_ = dir;
  cgroupRoot_ = "/zorv-e2e-" + randomHex(8);
  cgroupParent_ = cgroupRoot_ + "/libpod_parent";
  for (const char* sub : {"", "/root", "/runroot", "/tmp", "/volumes"}) ::mkdir((dir + sub).c_str(), 0700);
  ::mkdir("/run/podman", 0755);
  // This machine refuses to raise rlimits, which Podman's default ulimits ask for; the host
  // has no CNI plugins, so containers get no network; shared-memory locks would be the
  // host's, file locks stay in the rig's tmpdir.
  writeFile(dir + "/containers.conf",
            "[containers]\n"
            "default_ulimits = []\n"
            "log_driver = \"k8s-file\"\n"
            "netns = \"none\"\n"
            "[engine]\n"
            "cgroup_manager = \"cgroupfs\"\n"
            "events_logger = \"file\"\n"
            "lock_type = \"file\"\n",
            0600);
  writeFile(dir + "/storage.conf",
            "[storage]\ndriver = \"vfs\"\nrunroot = " + quotedString(dir + "/runroot") +
                "\ngraphroot = " + quotedString(dir + "/root") + "\n",
            0600);
  std::vector<std::string> argv{"/usr/bin/podman"};
  argv.insert(argv.end(), {"--root", dir + "/root", "--runroot", dir + "/runroot", "--tmpdir",
                           dir + "/tmp", "--volumepath", dir + "/volumes", "system", "service",
                           "--time", "0", std::string("unix://") + socket});
  return startDaemon(pid_, argv, dir + "/podman.log",
                     {"CONTAINERS_CONF=" + dir + "/containers.conf",
                      "CONTAINERS_STORAGE_CONF=" + dir + "/storage.conf"},
                     [] { return servicePings(); }, timeout, [&] { stop(); });
}

runOutcome podmanRig::podman(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"/usr/bin/podman", "--root", dir_ + "/root", "--runroot",
                                dir_ + "/runroot", "--tmpdir", dir_ + "/tmp", "--volumepath",
                                dir_ + "/volumes"};
  argv.insert(argv.end(), args.begin(), args.end());
  runOptions ro;
  ro.timeout = timeout;
  ro.env = {"CONTAINERS_CONF=" + dir_ + "/containers.conf",
            "CONTAINERS_STORAGE_CONF=" + dir_ + "/storage.conf"};
  return run(argv, ro);
}

std::string podmanRig::runDetached(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"run", "-d", "--cgroup-parent", cgroupParent_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = podman(argv);
  if (!r.ok()) throw std::runtime_error("podman run: " + r.describe());
  std::string id = r.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::string podmanRig::importRootfs(const std::string& rootfs, const std::string& name) {
  std::string tar = dir_ + "/image.tar";
  auto t = run({"/bin/tar", "-C", rootfs, "-cf", tar, "."});
  if (!t.ok()) throw std::runtime_error("tar: " + t.describe());
  auto r = podman({"import", "-q", tar, name});
  if (!r.ok()) throw std::runtime_error("podman import: " + r.describe());
  ::unlink(tar.c_str());
  return name;
}

pid_t podmanRig::mainPid(const std::string& id) {
  auto r = podman({"inspect", "--format", "{{.State.Pid}}", id});
  return r.ok() ? static_cast<pid_t>(std::atoi(r.out.c_str())) : 0;
}

void podmanRig::stop() {
  if (dir_.empty()) return;
  podman({"rm", "-a", "-f", "-t", "0"}, 30s);
  if (pid_ > 0) {
    stopChild(pid_, 10s);
    pid_ = -1;
  }
  // conmon and any cleanup process it started name the rig's directory.
  killProcessesNaming(dir_);
  // Container shm and rootfs mounts live in this namespace only, but the directory goes after us.
  detachMountsUnder(dir_ + "/");
  removeCgroupTree(cgroupRoot_);
  dir_.clear();
}

}  // namespace kit
