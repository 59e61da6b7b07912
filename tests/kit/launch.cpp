// Starting, waiting for and reaping the processes of tests, soaks and benchmarks.
#include "tests/kit/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/kit/io.hpp"

extern char** environ;

namespace kit {
namespace {

using steadyClock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> childEnvironment(const launchSpec& s) {
  std::vector<std::string> env;
  if (s.env) {
    env = *s.env;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  for (const auto& prefix : s.dropEnv)
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  for (const auto& kv : s.addEnv) {
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(kv);
  }
  return env;
}

// Formats a decimal without allocating: the forked child of a threaded process may not.
char* formatPid(char* out, pid_t pid) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Closes (or marks close-on-exec) every descriptor from `from` up but the kept ones (sorted).
void closeAbove(unsigned from, const std::vector<int>& keep, unsigned flags) {
  unsigned lo = from;
  for (int k : keep) {
    auto t = static_cast<unsigned>(k);
    if (t < lo) continue;
    if (t > lo) ::close_range(lo, t - 1, flags);
    lo = t + 1;
  }
  ::close_range(lo, ~0U, flags);
}

[[noreturn]] void failInChild(int report, int err) {
  if (report >= 0) {
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
  }
  ::_exit(127);
}

std::optional<int> reapWithin(pid_t pid, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (steadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<steadyClock::duration>(5ms, deadline - steadyClock::now()));
  }
}

int reapBlocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

int openForChild(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

child::child(child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaped_(std::exchange(o.reaped_, false)), status_(o.status_) {}

child& child::operator=(child&& o) noexcept {
  if (this != &o) {
    killAndReap();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
  }
  return *this;
}

std::optional<int> child::wait(millis timeout) {
  if (pid_ < 0) return std::nullopt;
  if (reaped_) return status_;
  auto st = reapWithin(pid_, timeout);
  if (st) {
    reaped_ = true;
    status_ = *st;
  }
  return st;
}

int child::wait() {
  if (!reaped_ && pid_ >= 0) {
    status_ = reapBlocking(pid_);
    reaped_ = true;
  }
  return status_;
}

int child::killAndReap(int signal) {
  if (pid_ < 0) return status_;
  if (!reaped_) ::kill(pid_, signal);
  return wait();
}

pid_t child::release() {
  reaped_ = true;  // ours no longer: the destructor leaves it alone
  return pid_;
}

child launch(const launchSpec& s) {
  std::vector<std::string> argv = s.argv;
  if (argv.empty() && !s.body) throw std::runtime_error("launch: nothing to run");
  std::vector<std::string> env = childEnvironment(s);
  auto argp = pointers(argv);
  auto envp = pointers(env);

  // Everything the child needs is made here: after fork it may not allocate.
  std::string pidPrefix, pidSuffix;
  bool pidTemplate = false;
  std::vector<char> pidVar;
  if (s.pidEnv) {
    auto at = s.pidEnv->find("{pid}");
    pidTemplate = at != std::string::npos;
    pidPrefix = s.pidEnv->substr(0, at);
    if (pidTemplate) pidSuffix = s.pidEnv->substr(at + 5);
    pidVar.assign(pidPrefix.size() + pidSuffix.size() + 24, '\0');
    envp.insert(envp.end() - 1, pidVar.data());
  }
  std::vector<std::pair<int, int>> plan(s.fds.begin(), s.fds.end());
  std::vector<int> staged(plan.size(), -1);
  std::vector<int> targets;
  int above = 3;
  for (auto& [target, source] : plan) {
    targets.push_back(target);
    above = std::max({above, target + 1, source + 1});
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (!s.cpus.empty()) {
    long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (int c : s.cpus) CPU_SET(static_cast<int>(c % n), &cpus);
  }

  std::string procs = s.joinCgroup.empty() ? std::string() : s.joinCgroup + "/cgroup.procs";

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("launch: pipe: ") + std::strerror(errno));
  above = std::max({above, report[0] + 1, report[1] + 1});
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("launch: fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    int out = report[1];
    if (s.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (s.ownProcessGroup) ::setpgid(0, 0);
    if (s.clearSignalMask) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (s.unshareFlags != 0 && ::unshare(s.unshareFlags) != 0) failInChild(out, errno);
    if (!s.cpus.empty()) ::sched_setaffinity(0, sizeof cpus, &cpus);
    if (!procs.empty()) {
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) failInChild(out, errno);
      ::close(fd);
    }
    // Sources first, out of the way of every target, so one mapping cannot clobber another's.
    for (std::size_t i = 0; i < plan.size(); ++i) {
      auto [target, source] = plan[i];
      if (source >= 0 && source != target) {
        staged[i] = ::fcntl(source, F_DUPFD_CLOEXEC, above);
        if (staged[i] < 0) failInChild(out, errno);
      }
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
      auto [target, source] = plan[i];
      if (source < 0)
        ::close(target);
      else if (source == target)
        ::fcntl(target, F_SETFD, 0);
      else if (::dup2(staged[i], target) < 0)
        failInChild(out, errno);
    }
    if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) failInChild(out, errno);
    if (s.pidEnv) {
      char* p = pidVar.data();
      std::memcpy(p, pidPrefix.data(), pidPrefix.size());
      p += pidPrefix.size();
      if (pidTemplate) p = formatPid(p, ::getpid());
      std::memcpy(p, pidSuffix.data(), pidSuffix.size());
      p[pidSuffix.size()] = '\0';
    }
    if (s.body) {
      ::close(out);
      if (s.closeFrom) closeAbove(static_cast<unsigned>(*s.closeFrom), targets, 0);
      ::_exit(s.body());
    }
    // Marked, not closed, so the report pipe lasts until exec succeeds.
    if (s.closeFrom) closeAbove(static_cast<unsigned>(*s.closeFrom), targets, CLOSE_RANGE_CLOEXEC);
    ::execve(argp[0], argp.data(), envp.data());
    failInChild(out, errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  child c(pid);
  if (n == sizeof err) {
    c.wait();
    throw std::runtime_error("launch " + (argv.empty() ? std::string("body") : argv[0]) + ": " +
                             std::strerror(err));
  }
  return c;
}

std::optional<int> waitFor(pid_t pid, millis timeout) { return reapWithin(pid, timeout); }

bool reapIfEnded(pid_t pid) { return reapWithin(pid, 0ms).has_value(); }

int killAndReap(pid_t pid, int signal) {
  ::kill(pid, signal);
  return reapBlocking(pid);
}

std::string runOutcome::describe() const {
  std::string s = timedOut ? "timed out"
                  : exited ? "exit status " + std::to_string(exitCode)
                           : "signal " + std::to_string(signal);
  if (!err.empty()) s += "; stderr: " + err;
  return s;
}

namespace {

struct pipePair {
  int r = -1, w = -1;
  pipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
  }
  ~pipePair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Closes our copies of the descriptors handed to a child, whatever happens to the launch.
struct handedFds {
  std::vector<int> fds;
  ~handedFds() {
    for (int fd : fds) ::close(fd);
  }
};

int remainingMs(steadyClock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

}  // namespace

runOutcome run(const std::vector<std::string>& argv, const runOptions& o) {
  runOutcome res;
  pipePair in, out, err;
  launchSpec spec;
  spec.argv = argv;
  spec.addEnv = o.env;
  spec.cwd = o.cwd;
  spec.ownProcessGroup = true;
  spec.clearSignalMask = true;
  handedFds opened;
  try {
    if (o.input) {
      spec.fds[0] = in.r;
    } else {
      opened.fds.push_back(openForChild("/dev/null", O_RDONLY));
      spec.fds[0] = opened.fds.back();
    }
    if (o.stdoutPath.empty()) {
      spec.fds[1] = out.w;
    } else {
      opened.fds.push_back(openForChild(o.stdoutPath, O_WRONLY | O_CREAT | O_APPEND));
      spec.fds[1] = opened.fds.back();
    }
    if (o.stderrPath.empty()) {
      spec.fds[2] = err.w;
    } else {
      opened.fds.push_back(openForChild(o.stderrPath, O_WRONLY | O_CREAT | O_APPEND));
      spec.fds[2] = opened.fds.back();
    }
  } catch (const std::exception& e) {
    res.err = std::string("spawn ") + argv[0] + ": " + e.what();
    return res;
  }
  child proc;
  try {
    proc = launch(spec);
  } catch (const std::exception& e) {
    res.err = std::string("spawn ") + argv[0] + ": " + e.what();
    return res;
  }
  in.closeR();
  out.closeW();
  err.closeW();
  if (o.input) {
    // Small inputs only: the write fits the pipe buffer.
    if (!o.input->empty() && ::write(in.w, o.input->data(), o.input->size()) < 0) {
      // The child may have ended without reading; that is its business.
    }
  }
  in.closeW();

  auto end = steadyClock::now() + o.timeout;
  std::optional<steadyClock::time_point> exitedAt;
  int status = 0;
  for (;;) {
    if (!exitedAt) {
      if (auto st = proc.wait(0ms)) {
        status = *st;
        exitedAt = steadyClock::now();
      }
    }
    bool openStreams = out.r >= 0 || err.r >= 0;
    if (exitedAt && (!openStreams || steadyClock::now() - *exitedAt > 1s)) break;
    if (!exitedAt && steadyClock::now() >= end) {
      res.timedOut = true;
      ::kill(-proc.pid(), SIGKILL);
      status = proc.killAndReap(SIGKILL);
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
        (isOut ? out : err).closeR();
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

runOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  runOptions o;
  o.timeout = timeout;
  return run(argv, o);
}

pid_t spawnBackground(const std::vector<std::string>& argv, const std::string& logPath,
                      const std::vector<std::string>& extraEnv) {
  handedFds opened;
  opened.fds.push_back(openForChild("/dev/null", O_RDONLY));
  opened.fds.push_back(openForChild(logPath, O_WRONLY | O_CREAT | O_APPEND));
  launchSpec spec;
  spec.argv = argv;
  spec.addEnv = extraEnv;
  spec.fds = {{0, opened.fds[0]}, {1, opened.fds[1]}, {2, opened.fds[1]}};
  spec.ownProcessGroup = true;
  spec.clearSignalMask = true;
  // A daemon of ours must not outlive a test that crashed before it could stop it.
  spec.dieWithParent = true;
  return launch(spec).release();
}

std::string startDaemon(pid_t& pid, const std::vector<std::string>& argv, const std::string& logPath,
                        const std::vector<std::string>& env, const std::function<bool()>& answers,
                        std::chrono::milliseconds timeout, const std::function<void()>& stop) {
  pid = spawnBackground(argv, logPath, env);
  bool up = waitUntil(
      [&] {
        if (reaped(pid)) {
          pid = -1;
          return true;
        }
        return answers();
      },
      timeout);
  if (pid >= 0 && up) return "";
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  std::string why = pid < 0 ? name + " exited" : name + " did not answer in time";
  stop();
  return why + "; its last log line: " + lastLine(readFile(logPath));
}

bool reaped(pid_t pid) { return reapIfEnded(pid); }

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  if (reapIfEnded(pid)) return;
  ::kill(pid, SIGTERM);
  if (waitFor(pid, grace)) return;
  killAndReap(pid, SIGKILL);
}

}  // namespace kit
