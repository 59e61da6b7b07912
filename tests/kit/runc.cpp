// Busybox rootfs, OCI bundles, the host runc and the cgroups and processes containers leave.
// Real runc's surroundings for end-to-end tests and the shim benchmarks: a busybox rootfs, OCI
// bundles, the host's runc, the cgroups containers leave, and the processes an engine left.
#include "tests/kit/runc.hpp"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"

namespace kit {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::vector<pid_t> processesNaming(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& n : listDir("/proc")) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(n));
    if (pid == ::getpid()) continue;
    if (readFile("/proc/" + n + "/cmdline").find(dir) != std::string::npos) out.push_back(pid);
  }
  return out;
}

void killProcessesNaming(const std::string& dir) {
  for (pid_t p : processesNaming(dir)) ::kill(p, SIGKILL);
  waitUntil([&] { return processesNaming(dir).empty(); }, std::chrono::seconds(5));
}

void detachMountsUnder(const std::string& prefix) {
  std::istringstream m(readFile("/proc/self/mounts"));
  std::vector<std::string> targets;
  for (std::string line; std::getline(m, line);) {
    std::istringstream f(line);
    std::string dev, target;
    f >> dev >> target;
    if (target.rfind(prefix, 0) == 0) targets.push_back(target);
  }
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

void makeBusyboxRootfs(const std::string& dir) {
  for (const char* sub : {"", "/bin", "/proc", "/sys", "/dev", "/tmp", "/etc", "/run", "/root"}) {
    std::string p = dir + sub;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + p);
  }
  std::string bb = dir + "/bin/busybox";
  if (!exists(bb)) {
    // A hard link when /tmp shares the file system, else a copy: either way self-contained.
    if (::link("/bin/busybox", bb.c_str()) != 0) {
      writeFile(bb, readFile("/bin/busybox"), 0755);
    }
  }
  auto list = run({"/bin/busybox", "--list"});
  if (!list.ok()) throw std::runtime_error("busybox --list: " + list.describe());
  std::istringstream names(list.out);
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name == "busybox") continue;
    std::string link = dir + "/bin/" + name;
    if (::symlink("busybox", link.c_str()) != 0 && errno != EEXIST) fail("symlink " + link);
  }
  writeFile(dir + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  writeFile(dir + "/etc/group", "root:x:0:\n");
}

void makeBundle(const std::string& dir, const bundleOptions& o) {
  ::mkdir(dir.c_str(), 0755);
  std::string cfg = dir + "/config.json";
  ::unlink(cfg.c_str());
  auto spec = run({realRunc(), "spec", "--bundle", dir});
  if (!spec.ok()) throw std::runtime_error("runc spec: " + spec.describe());

  rapidjson::Document d;
  std::string text = readFile(cfg);
  d.Parse(text.c_str());
  if (d.HasParseError() || !d.IsObject()) throw std::runtime_error("runc spec wrote bad JSON");
  auto& a = d.GetAllocator();
  auto str = [&](const std::string& s) { return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a); };

  auto& proc = d["process"];
  proc["terminal"].SetBool(false);
  rapidjson::Value args(rapidjson::kArrayType);
  for (const auto& s : o.args) args.PushBack(str(s), a);
  proc["args"] = args;
  rapidjson::Value env(rapidjson::kArrayType);
  for (const auto& s : o.env) env.PushBack(str(s), a);
  for (std::size_t i = 0; i < o.padEnv; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ZORV_PAD_%04zu=", i);
    env.PushBack(str(name + std::string(80, static_cast<char>('a' + i % 26))), a);
  }
  proc["env"] = env;

  d["root"]["path"] = str(o.rootfs);
  d["root"]["readonly"].SetBool(true);
  if (!o.annotations.empty()) {
    rapidjson::Value ann(rapidjson::kObjectType);
    for (const auto& [k, v] : o.annotations) ann.AddMember(str(k), str(v), a);
    d.AddMember("annotations", ann, a);
  }
  if (!o.cgroupsPath.empty()) d["linux"].AddMember("cgroupsPath", str(o.cgroupsPath), a);

  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  d.Accept(w);
  writeFile(cfg, std::string(buf.GetString(), buf.GetSize()));
}

std::vector<std::string> cgroupHierarchies() {
  std::vector<std::string> out;
  for (const auto& n : listDir("/sys/fs/cgroup")) {
    std::string p = "/sys/fs/cgroup/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && exists(p + "/cgroup.procs")) {
      out.push_back(p);
    }
  }
  if (out.empty() && exists("/sys/fs/cgroup/cgroup.procs")) out.push_back("/sys/fs/cgroup");
  return out;
}

namespace {
void removeBelow(const std::string& path, std::vector<std::string>& left) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const auto& n : listDir(path)) {
    std::string sub = path + "/" + n;
    if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeBelow(sub, left);
  }
  // A cgroup empties a moment after its last process is reaped.
  for (int i = 0; i < 50; ++i) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) break;
    sleepFor(std::chrono::milliseconds(20));
  }
  left.push_back(path + ": " + std::strerror(errno));
}
}  // namespace

std::vector<std::string> removeCgroupTree(const std::string& rel) {
  std::vector<std::string> left;
  if (rel.empty() || rel == "/") return left;
  for (const auto& h : cgroupHierarchies()) removeBelow(h + (rel[0] == '/' ? "" : "/") + rel, left);
  return left;
}

std::string realRunc() {
  if (exists("/usr/sbin/runc")) return "/usr/sbin/runc";
  char buf[4096];
  if (::realpath("/usr/bin/runc", buf)) return buf;
  return "/usr/bin/runc";
}

}  // namespace kit
