#include "shim/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct Streams {
  UniqueFd out, err;
  std::string* outText;
  std::string* errText;  // nullptr: read and dropped

  bool open() const { return out || err; }

  // One poll round over the open streams (and the child's pidfd, when given). Returns
  // whether the pidfd became readable.
  bool pump(int timeoutMs, int pidfd) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int outAt = -1, errAt = -1, pidAt = -1;
    if (out) outAt = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) errAt = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (pidfd >= 0) pidAt = static_cast<int>(n), fds[n++] = {pidfd, POLLIN, 0};
    if (::poll(fds.data(), n, timeoutMs) <= 0) return false;
    if (outAt >= 0 && fds[outAt].revents) drain(out, outText);
    if (errAt >= 0 && fds[errAt].revents) drain(err, errText);
    return pidAt >= 0 && fds[pidAt].revents;
  }

  static void drain(UniqueFd& fd, std::string* text) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (text) text->append(buf, static_cast<std::size_t>(n));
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

}  // namespace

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

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.error = RunError{RunError::Kind::notStarted, common::startError(path, rc)};
    return result;
  }

  Child child(pid);
  Streams streams{std::move(outRead), std::move(errRead), &result.out,
                  options.keepStderr ? &result.err : nullptr};

  // Until the program ends or its deadline passes. Without a pidfd the end is looked for
  // between short poll rounds.
  constexpr int kNoPidfdRoundMs = 20;
  for (;;) {
    if (options.killAt && Clock::now() >= *options.killAt) {
      child.kill();
      break;
    }
    int timeout = options.killAt ? msUntil(*options.killAt) : -1;
    if (child.pidfd() < 0) timeout = timeout < 0 ? kNoPidfdRoundMs : std::min(timeout, kNoPidfdRoundMs);
    if (!streams.open() && child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) break;
    } else if (streams.pump(timeout, child.pidfd())) {
      break;
    }
    if (child.pidfd() < 0 && child.wait(WNOHANG)) break;
  }

  // Something the program left behind may still hold the streams open.
  std::optional<Clock::time_point> streamsBy;
  if (options.outputWait) streamsBy = Clock::now() + *options.outputWait;
  bool collected = true;
  while (streams.open()) {
    if (streamsBy && Clock::now() >= *streamsBy) {
      collected = false;
      break;
    }
    streams.pump(streamsBy ? msUntil(*streamsBy) : -1, -1);
  }
  child.kill();
  child.wait(0);
  streams.out.reset();
  streams.err.reset();

  int st = child.status();
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
    result.error = RunError{RunError::Kind::ended, common::exitText(st)};
  else if (!collected)
    result.error = RunError{RunError::Kind::notCollected,
                            "its output streams stayed open after it ended"};
  return result;
}

}  // namespace shim
