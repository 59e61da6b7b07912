// A private memory cgroup for a test's process, on whichever memory hierarchy the host mounts.
#include "tests/kit/memory_cgroup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/io.hpp"

namespace kit {

namespace {

std::atomic<unsigned> cgroupCounter{0};

struct memoryHierarchy {
  std::string mount;
  std::string ownPath;
  bool v2 = false;
};

// The v1 hierarchy of the memory controller if there is one, else the unified one.
memoryHierarchy findMemoryHierarchy() {
  std::string v1, v2;
  for (const mountEntry& m : mountEntries()) {
    if (m.type == "cgroup" && ("," + m.options + ",").find(",memory,") != std::string::npos && v1.empty())
      v1 = m.point;
    else if (m.type == "cgroup2" && v2.empty())
      v2 = m.point;
  }
  memoryHierarchy h;
  if (!v1.empty()) {
    h.mount = v1;
  } else if (!v2.empty() && kit::readFile(v2 + "/cgroup.controllers").find("memory") != std::string::npos) {
    h.mount = v2;
    h.v2 = true;
  } else {
    return {};
  }
  h.ownPath = cgroupOf(0, h.v2 ? "" : "memory");
  if (h.ownPath.empty()) h.ownPath = "/";
  return h;
}

bool put(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

std::vector<pid_t> members(const std::string& dir) {
  std::vector<pid_t> out;
  std::istringstream in(kit::readFile(dir + "/cgroup.procs"));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

}  // namespace

memoryCgroup::memoryCgroup(std::size_t limitBytes) {
  memoryHierarchy h = findMemoryHierarchy();
  if (h.mount.empty()) return;
  std::string parent = h.mount + (h.ownPath == "/" ? "" : h.ownPath);
  // On v2 a child gets the controller only when the parent hands it down.
  if (h.v2 && !put(parent + "/cgroup.subtree_control", "+memory")) return;
  std::string dir = fmt::format("{}/zorv-memory.{}.{}", parent, ::getpid(), cgroupCounter++);
  if (::mkdir(dir.c_str(), 0755) != 0) return;
  bool limited = h.v2 ? put(dir + "/memory.max", std::to_string(limitBytes)) &&
                            (put(dir + "/memory.swap.max", "0") || true)
                      : put(dir + "/memory.limit_in_bytes", std::to_string(limitBytes));
  if (!limited) {
    ::rmdir(dir.c_str());
    return;
  }
  // With swap the kernel would page out instead of killing: a slow test again.
  if (!h.v2) put(dir + "/memory.memsw.limit_in_bytes", std::to_string(limitBytes));
  dir_ = dir;
  v2_ = h.v2;
}

memoryCgroup::~memoryCgroup() {
  if (dir_.empty()) return;
  // Whatever is left (tools the killed gate started, the gate itself) belongs to the test.
  for (int round = 0; round < 500; ++round) {
    auto left = members(dir_);
    if (left.empty()) break;
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::rmdir(dir_.c_str());
}

bool memoryCgroup::add(pid_t pid) {
  return !dir_.empty() && put(dir_ + "/cgroup.procs", std::to_string(pid));
}

long memoryCgroup::oomKills() const {
  if (dir_.empty()) return 0;
  std::string text = kit::readFile(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
  auto at = text.find("oom_kill ");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 9);
}

long peakResidentKib(pid_t pid) {
  std::string status = kit::readFile(fmt::format("/proc/{}/status", pid));
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

bool resetPeakResident(pid_t pid) {
  return put(fmt::format("/proc/{}/clear_refs", pid), "5");
}

}  // namespace kit
