#include "shim/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "common/fd.hpp"
#include "common/os_error.hpp"

extern char** environ;

namespace shim {

namespace {

using common::UniqueFd;

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t gStopSignal = 0;

void noteStop(int sig) {
  if (gStopSignal == 0) gStopSignal = sig;
}

// Owns a started child: on every way out it is killed if still running and always reaped,
// so no zombie and no stray tool outlives the run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill();
      wait(0);
    }
  }

  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);  // unreaped, so the pid is still ours
  }

  // Reaps the child if it has ended (flags WNOHANG) or waits for its end (flags 0).
  bool wait(int flags) {
    if (reaped_) return true;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, flags);
      if (r == pid_) {
        status_ = st;
        reaped_ = true;
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // Not our child any more (someone reaped it): nothing left to wait for.
      reaped_ = true;
      status_ = 0;
      return true;
    }
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

std::string sizeText(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// poll, or ppoll with the stop requests deliverable for the length of the wait only.
int waitFor(pollfd* fds, nfds_t n, int timeoutMs, const StopRequests* stops) {
  if (!stops) return ::poll(fds, n, timeoutMs);
  if (stops->caught()) {
    errno = EINTR;
    return -1;
  }
  timespec ts{};
  if (timeoutMs >= 0) ts = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  return ::ppoll(fds, n, timeoutMs >= 0 ? &ts : nullptr, &stops->waitMask());
}

struct Streams {
  UniqueFd out, err;
  std::string* outText;
  std::string* errText;  // nullptr: read and dropped
  std::size_t cap;
  bool overCap = false;

  bool open() const { return out || err; }

  // One wait round over the open streams (and the child's pidfd, when given). Returns
  // whether the pidfd became readable.
  bool pump(int timeoutMs, int pidfd, const StopRequests* stops) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int outAt = -1, errAt = -1, pidAt = -1;
    if (out) outAt = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) errAt = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (pidfd >= 0) pidAt = static_cast<int>(n), fds[n++] = {pidfd, POLLIN, 0};
    if (waitFor(fds.data(), n, timeoutMs, stops) <= 0) return false;
    if (outAt >= 0 && fds[outAt].revents) drain(out, outText);
    if (errAt >= 0 && fds[errAt].revents) drain(err, errText);
    return pidAt >= 0 && fds[pidAt].revents;
  }

  void drain(UniqueFd& fd, std::string* text) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (!text) return;
      const std::size_t room = cap - std::min(cap, text->size());
      const auto got = static_cast<std::size_t>(n);
      text->append(buf, std::min(got, room));
      if (got > room) overCap = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }
};

// A parent that starts the shim with SIGCHLD ignored would have the kernel reap our children
// itself, and a failed tool would then pass for a success. For the run, children are reaped by
// us; the disposition runc inherits afterwards is the one we were given.
class ReapOwnChildren {
 public:
  ReapOwnChildren() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (::sigaction(SIGCHLD, &dfl, &saved_) == 0) restore_ = true;
  }
  ReapOwnChildren(const ReapOwnChildren&) = delete;
  ReapOwnChildren& operator=(const ReapOwnChildren&) = delete;
  ~ReapOwnChildren() {
    if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  bool restore_ = false;
};

// What the child needs between clone and exec. It shares our memory until the exec, so it
// reports a failure to start through `error`.
struct Launch {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out, err;
  pid_t parent;
  sigset_t mask;
  int error = 0;
};

// Moves `fd` onto `target` without close-on-exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

int startChild(void* arg) {
  auto* l = static_cast<Launch*>(arg);
  // Killed with the shim, whatever ends it; a shim that died before the request took hold has
  // already handed us to another parent, which the check after it sees.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    l->error = errno;
    ::_exit(127);
  }
  if (::getppid() != l->parent) ::_exit(127);
  // Above 2 first, so that placing one stream never overwrites another.
  const int out = ::fcntl(l->out, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(l->err, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0 || !place(null, 0) || !place(out, 1) || !place(err, 2)) {
    l->error = errno;
    ::_exit(127);
  }
  // Our stop handlers live in memory the program will not have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kStopSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == noteStop)
      ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &l->mask, nullptr);
  ::execve(l->path, l->argv, l->envp);
  l->error = errno;
  ::_exit(127);
}

// The child runs on this until it has exec'd; the shim starts one program at a time.
alignas(64) char childStack[256 * 1024];

// Starts the program; on failure returns -1 with the errno to report.
pid_t launch(const std::string& path, const std::vector<std::string>& argv, int out, int err,
             const StopRequests* stops, int& error) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Launch l{path.c_str(), args.data(), environ, out, err, ::getpid(), {}, 0};
  // Nothing of ours may run in the child before its exec, our signal handlers included.
  sigset_t all, before;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &before);
  l.mask = stops ? stops->originalMask() : before;
  pid_t pid = ::clone(startChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &l);
  const int cloneError = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    error = cloneError;
    return -1;
  }
  if (l.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    error = l.error;
    return -1;
  }
  return pid;
}

}  // namespace

StopRequests::StopRequests() {
  gStopSignal = 0;
  sigemptyset(&watched_);
  ::sigprocmask(SIG_SETMASK, nullptr, &original_);
  struct sigaction catchIt {};
  catchIt.sa_handler = noteStop;
  sigemptyset(&catchIt.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    const int sig = kStopSignals[i];
    struct sigaction now {};
    // A signal the shim was started with ignored stays ignored: whoever started us asked so.
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &catchIt, &saved_[i]) == 0) {
      installed_[i] = true;
      sigaddset(&watched_, sig);
    }
  }
  waitMask_ = original_;
  for (int sig : kStopSignals)
    if (sigismember(&watched_, sig)) sigdelset(&waitMask_, sig);
  held_ = original_;
  for (int sig : kStopSignals)
    if (sigismember(&watched_, sig)) sigaddset(&held_, sig);
  ::sigprocmask(SIG_SETMASK, &held_, nullptr);
}

int StopRequests::caught() const {
  if (gStopSignal != 0) return gStopSignal;
  sigset_t pending;
  if (::sigpending(&pending) == 0)
    for (int sig : kStopSignals)
      if (sigismember(&watched_, sig) && sigismember(&pending, sig)) return sig;
  return 0;
}

StopRequests::~StopRequests() {
  // A request still pending has been seen through caught(); it must not end the shim before
  // the report of it is out.
  const timespec now{};
  while (::sigtimedwait(&watched_, nullptr, &now) > 0) {
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    if (installed_[i]) ::sigaction(kStopSignals[i], &saved_[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &original_, nullptr);
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& options) {
  ReapOwnChildren reap;
  RunResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = RunError{RunError::Kind::notStarted, common::startError(path, errno)};
    return result;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.error = RunError{RunError::Kind::notStarted, common::startError(path, errno)};
    return result;
  }
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  int startError = 0;
  pid_t pid = launch(path, argv, outWrite.get(), errWrite.get(), options.stops, startError);
  outWrite.reset();
  errWrite.reset();
  if (pid < 0) {
    result.error = RunError{RunError::Kind::notStarted, common::startError(path, startError)};
    return result;
  }

  Child child(pid);
  Streams streams{std::move(outRead), std::move(errRead), &result.out,
                  options.keepStderr ? &result.err : nullptr, options.outputCap};
  const StopRequests* stops = options.stops;
  auto stopped = [&] { return stops && stops->caught() != 0; };

  // Until the program ends, its deadline passes, it writes too much or the shim is asked to
  // stop. Without a pidfd the end is looked for between short rounds.
  constexpr int kNoPidfdRoundMs = 20;
  bool timedOut = false;
  for (;;) {
    if (options.killAt && Clock::now() >= *options.killAt) {
      child.kill();
      timedOut = true;
      break;
    }
    if (streams.overCap || stopped()) break;
    int timeout = options.killAt ? msUntil(*options.killAt) : -1;
    if (child.pidfd() < 0) timeout = timeout < 0 ? kNoPidfdRoundMs : std::min(timeout, kNoPidfdRoundMs);
    if (!streams.open() && child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      if (waitFor(&p, 1, timeout, stops) > 0) break;
    } else if (streams.pump(timeout, child.pidfd(), stops)) {
      break;
    }
    if (child.pidfd() < 0 && child.wait(WNOHANG)) break;
  }

  // Something the program left behind may still hold the streams open.
  std::optional<Clock::time_point> streamsBy;
  if (options.outputWait) streamsBy = Clock::now() + *options.outputWait;
  bool collected = true;
  while (streams.open() && !streams.overCap && !stopped()) {
    if (streamsBy && Clock::now() >= *streamsBy) {
      collected = false;
      break;
    }
    streams.pump(streamsBy ? msUntil(*streamsBy) : -1, -1, stops);
  }
  child.kill();
  child.wait(0);
  streams.out.reset();
  streams.err.reset();

  const int st = child.status();
  if (int sig = stops ? stops->caught() : 0)
    result.error = RunError{RunError::Kind::interrupted, signalName(sig)};
  else if (streams.overCap)
    result.error = RunError{RunError::Kind::tooMuchOutput, "output passed " + sizeText(options.outputCap)};
  else if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
    result.error = RunError{RunError::Kind::ended, common::exitText(st), timedOut};
  else if (!collected)
    result.error = RunError{RunError::Kind::notCollected,
                            "its output stayed open after it exited"};
  return result;
}

}  // namespace shim
