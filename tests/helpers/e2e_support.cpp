// Bounded child processes, files, rootfs, bundles and cgroup bookkeeping for end-to-end tests.
#include "tests/helpers/e2e_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : extra) {
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(kv);
  }
  return env;
}

std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

}  // namespace

std::string RunResult::describe() const {
  std::string s = timedOut ? "timed out"
                  : exited ? "exit status " + std::to_string(exitCode)
                           : "signal " + std::to_string(signal);
  if (!err.empty()) s += "; stderr: " + err;
  return s;
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

RunResult run(const std::vector<std::string>& argvIn, const RunOptions& o) {
  RunResult res;
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = mergedEnv(o.env);
  auto cargv = cArgs(argv);
  auto cenv = cArgs(env);

  Pipe in, out, err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.input) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (o.stderrPath.empty()) {
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.err = "spawn " + argv[0] + ": " + std::strerror(rc);
    return res;
  }
  ::close(std::exchange(in.r, -1));
  out.closeW();
  err.closeW();
  if (o.input) {
    // Small inputs only: the write fits the pipe buffer.
    if (!o.input->empty() && ::write(in.w, o.input->data(), o.input->size()) < 0) {
      // The child may have ended without reading; that is its business.
    }
  }
  in.closeW();

  auto end = Clock::now() + o.timeout;
  std::optional<Clock::time_point> exitedAt;
  int status = 0;
  bool reapedChild = false;
  for (;;) {
    if (!reapedChild && ::waitpid(pid, &status, WNOHANG) == pid) {
      reapedChild = true;
      exitedAt = Clock::now();
    }
    bool openStreams = out.r >= 0 || err.r >= 0;
    if (reapedChild && (!openStreams || Clock::now() - *exitedAt > 1s)) break;
    if (!reapedChild && Clock::now() >= end) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reapedChild = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    if (n == 0) {
      sleepFor(std::chrono::milliseconds(5));
      continue;
    }
    int timeout = std::min(remainingMs(end), 20);
    if (::poll(fds, static_cast<nfds_t>(n), timeout) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out.r;
      if (got > 0) {
        (isOut ? res.out : res.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (isOut ? out.r : err.r) = -1;
      }
    }
  }
  if (!res.timedOut) {
    if (WIFEXITED(status)) {
      res.exited = true;
      res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
    }
  }
  return res;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return run(argv, o);
}

pid_t spawnBackground(const std::vector<std::string>& argvIn, const std::string& logPath,
                      const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = mergedEnv(extraEnv);
  auto cargv = cArgs(argv);
  auto cenv = cArgs(env);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nullFd < 0 || logFd < 0) fail("open " + logPath);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A daemon of ours must not outlive a test that crashed before it could stop it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(nullFd);
  ::close(logFd);
  if (pid < 0) fail("fork " + argv[0]);
  return pid;
}

bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  ::kill(pid, SIGTERM);
  if (waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, grace)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write " + path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string quotedString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string lastLine(const std::string& text) {
  auto t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string scratchDir() {
  if (const char* t = std::getenv("ZORV_TEST_TMP"); t && *t) return t;
  char tmpl[] = "/tmp/zorv-e2e.XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  return tmpl;
}

std::string caseDir() {
  std::string dir = scratchDir() + "/case-" + randomHex(8);
  if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir);
  return dir;
}

std::string randomHex(std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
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

void makeBundle(const std::string& dir, const BundleOptions& o) {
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

bool binaryContains(const std::string& path, const std::string& needle) {
  return readFile(path).find(needle) != std::string::npos;
}

std::string isolationProblem() {
  bool runTmpfs = false, usrBinOverlay = false;
  std::istringstream m(readFile("/proc/self/mounts"));
  for (std::string line; std::getline(m, line);) {
    std::istringstream f(line);
    std::string dev, target, type;
    f >> dev >> target >> type;
    // The last mount on a path is the one in effect.
    if (target == "/run") runTmpfs = type == "tmpfs";
    if (target == "/usr/bin") usrBinOverlay = type == "overlay";
  }
  if (!runTmpfs || !usrBinOverlay || !std::getenv("ZORV_TEST_TMP")) {
    return "not isolated (no tmpfs on /run or no overlay on /usr/bin): run it through tests/helpers/nsrun";
  }
  return "";
}

void installExecutable(const std::string& path, const std::string& content) {
  if (!isolationProblem().empty()) throw std::runtime_error("refusing to write " + path + " outside nsrun");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink " + path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) fail("create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ::close(fd);
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string shimBin() { return ZORV_E2E_SHIM; }
std::string gateBin() { return ZORV_E2E_GATE; }
std::string stubResolveBin() { return ZORV_E2E_STUB_RESOLVE; }
std::string probeBin() { return ZORV_E2E_PROBE; }
std::string execThroughBin() { return ZORV_E2E_EXEC_THROUGH; }

std::string realRunc() {
  if (exists("/usr/sbin/runc")) return "/usr/sbin/runc";
  char buf[4096];
  if (::realpath("/usr/bin/runc", buf)) return buf;
  return "/usr/bin/runc";
}

}  // namespace e2e
