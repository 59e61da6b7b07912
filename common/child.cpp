// The synchronous child runner: clone, poll on the pipes, the pidfd and the cancel descriptor, reap.
#include "common/child.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/os_error.hpp"

extern char** environ;

namespace common {

namespace {

constexpr std::size_t kChunk = 65536;

// What the child needs between clone and exec. It shares our memory until it execs, so it
// reports a failed start by writing `error` here.
struct launch {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;  // become 0, 1 and 2; each is 3 or above
  unsigned keepBelow;  // the numbers the child's own table needs: all of in, out and err
  bool dieWithParent;
  bool defaultSigpipe;
  unsigned long mask;  // the kernel's signal set the program starts with
  bool handlersCleared;  // the clone already gave the child the default for every handler
  // The CPUs the program may run on, when the child was started held to its parent's one.
  const cpu_set_t* cpus;
  pid_t parent;
  int error;
};

// The kernel's own sigaction layout, for the raw system call.
struct kernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Runs in the child on the runner's stack, in our address space, until execve. Only raw
// system calls: no allocation, no lock, nothing a sanitizer watches, and the memory it
// writes is ours.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int childMain(void* p) {
  auto* l = static_cast<launch*>(p);
  // Our table is shared until here: copy only its first numbers, not every connection.
  if (::syscall(SYS_close_range, l->keepBelow, ~0U, CLOSE_RANGE_UNSHARE) < 0 &&
      ::syscall(SYS_unshare, CLONE_FILES) < 0) {
    l->error = errno;
    ::syscall(SYS_exit, 127);
  }
  if (::syscall(SYS_dup2, l->in, 0) < 0 || ::syscall(SYS_dup2, l->out, 1) < 0 ||
      ::syscall(SYS_dup2, l->err, 2) < 0) {
    l->error = errno;
    ::syscall(SYS_exit, 127);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) < 0)
    for (int fd = 3; fd < 4096; ++fd) ::syscall(SYS_close, fd);
  // Handlers are ours and would run on our memory: the program starts with the default
  // action for every signal we catch, and for SIGPIPE, which a daemon may ignore. A clone that
  // cleared the handlers leaves only SIGPIPE to do; otherwise each signal is looked at.
  if (l->handlersCleared) {
    if (l->defaultSigpipe) {
      kernelSigaction dfl{};
      dfl.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, SIGPIPE, &dfl, nullptr, 8);
    }
  } else for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    kernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
    if (old.handler == SIG_DFL) continue;
    if (old.handler == SIG_IGN && (sig != SIGPIPE || !l->defaultSigpipe)) continue;
    kernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  if (l->dieWithParent) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // We may have been orphaned before the death signal was armed.
    if (::syscall(SYS_getppid) != l->parent) ::syscall(SYS_exit, 127);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &l->mask, nullptr, 8);
  // The exec may then move the program wherever the scheduler sees fit.
  if (l->cpus) ::syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), l->cpus);
  ::syscall(SYS_execve, l->path, l->argv, l->envp);
  l->error = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

using cloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

#if defined(__x86_64__) && !defined(CLONE_CLEAR_SIGHAND)
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif

#if defined(__x86_64__)
// clone3 with the child on a stack of ours, calling fn(arg) there and exiting with what it
// returns: the C library has no such call, and only clone3 can clear the child's handlers
// (CLONE_CLEAR_SIGHAND), which saves the child a look at each of 64 signals. The syscall
// keeps every register but rax, rcx and r11, so the child finds fn and arg in r8 and r9; the
// kernel starts it with the stack pointer at the (16-byte aligned) top of the stack given.
extern "C" long zorvClone3(void* args, std::size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .text
  .globl zorvClone3
  .type zorvClone3, @function
zorvClone3:
  .cfi_startproc
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jnz 1f
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %r9, %rdi
  call *%r8
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size zorvClone3, .-zorvClone3
  .section .note.GNU-stack,"",@progbits
  .text
)");

struct cloneArgs {
  std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
      setTidSize, cgroup;
};

// Set once clone3 is found refused (an older kernel, or a filter that answers ENOSYS): from
// then on the plain clone, with the child resetting its handlers itself.
std::atomic<bool> noClone3{false};

// The child as the plain clone would start it, its handlers cleared; -1 with errno when clone3
// cannot, and ENOSYS then means: use the plain clone.
pid_t cloneClearingHandlers(int (*fn)(void*), void* arg, void* stack, std::size_t stackSize,
                            int* pidfd) {
  if (noClone3.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  cloneArgs a{};
  a.flags = CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | CLONE_CLEAR_SIGHAND;
  a.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  a.exitSignal = SIGCHLD;
  a.stack = reinterpret_cast<std::uintptr_t>(stack);
  a.stackSize = stackSize;
  long pid = zorvClone3(&a, sizeof a, fn, arg);
  if (pid >= 0) return static_cast<pid_t>(pid);
  errno = static_cast<int>(-pid);
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM) {
    noClone3.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return -1;
}
#else
pid_t cloneClearingHandlers(int (*)(void*), void*, void*, std::size_t, int*) {
  errno = ENOSYS;
  return -1;
}
#endif

cloneFn realClone() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes every clone for a fork; one that shares our memory then marks this
  // process as a forked child, and its next thread dies. The C library's own clone it is.
  static cloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* sym = libc ? ::dlsym(libc, "clone") : nullptr;
    return sym ? reinterpret_cast<cloneFn>(sym) : &::clone;
  }();
  return fn;
#else
  return &::clone;
#endif
}

// A descriptor the child takes over must not sit on 0, 1 or 2, where its dup2 would be a
// no-op that leaves it close-on-exec.
bool liftAbove2(uniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// t + d, where a d too long to add means never.
childClock::time_point later(childClock::time_point t, childClock::duration d) {
  if (d >= childClock::time_point::max() - t) return childClock::time_point::max();
  return t + d;
}

int msUntil(childClock::time_point t) {
  if (t == childClock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - childClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void sendKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// A write to a pipe whose reader has gone raises SIGPIPE. For the run, the calling thread
// blocks it, and takes back the one our own writes raised.
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeBlock() {
    if (raised_ && !wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t saved_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// With SIGCHLD ignored, or SA_NOCLDWAIT, the kernel reaps our children before we can see how
// they ended, and a failure would look like any other end. For the run they are ours to reap.
class reapOurselves {
 public:
  explicit reapOurselves(bool wanted) {
    if (!wanted) return;
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (::sigaction(SIGCHLD, &dfl, &saved_) == 0) restore_ = true;
  }
  reapOurselves(const reapOurselves&) = delete;
  reapOurselves& operator=(const reapOurselves&) = delete;
  ~reapOurselves() {
    if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  bool restore_ = false;
};

}  // namespace

std::string describe(const childResult& r, std::string_view path) {
  switch (r.end) {
    case childEnd::exited: return "exit status " + std::to_string(r.status);
    case childEnd::signaled:
      return "signal: " + signalText(r.status) + (r.coreDumped ? " (core dumped)" : "");
    case childEnd::notStarted: return startError(path, r.status);
    case childEnd::cancelled: return "cancelled";
    case childEnd::deadline: return "deadline passed";
    case childEnd::outputCapped: return "output past its cap";
    case childEnd::outputHeld: return "output held open after the exit";
    case childEnd::lost: return "exit status lost";
  }
  return "unknown end";
}

childRunner::childRunner() : chunk_(new char[kChunk]) {
  // The child's frames only: a few system calls deep. A guard page below catches the rest.
  long page = ::sysconf(_SC_PAGESIZE);
  stackSize_ = 16 * static_cast<std::size_t>(page);
  stack_ = ::mmap(nullptr, stackSize_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) throw std::runtime_error("child stack: " + errnoText(errno));
  ::mprotect(stack_, static_cast<std::size_t>(page), PROT_NONE);
  devNull_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull_) liftAbove2(devNull_);
  for (auto& slot : slots_)
    if (devNull_) slot.reset(::fcntl(devNull_.get(), F_DUPFD_CLOEXEC, 3));
}

childRunner::~childRunner() {
  if (stack_ && stack_ != MAP_FAILED) ::munmap(stack_, stackSize_);
}

childResult childRunner::run(const childSpec& spec) {
  reapOurselves reapGuard(spec.reapIfIgnored);
  childResult r;
  auto failStart = [&](int e) {
    r.end = childEnd::notStarted;
    r.status = e;
    return r;
  };

  uniqueFd inR, inW, outR, outW, errR, errW;
  int fds[2];
  if (spec.input) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return failStart(errno);
    inR.reset(fds[0]);
    inW.reset(fds[1]);
    ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  } else if (!devNull_) {
    return failStart(ENOENT);
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) return failStart(errno);
  outR.reset(fds[0]);
  outW.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return failStart(errno);
  errR.reset(fds[0]);
  errW.reset(fds[1]);
  if (!slots_[0] || !slots_[1] || !slots_[2]) return failStart(EMFILE);
  // The child's ends move to the slots; the slots go back to /dev/null once it has exec'd,
  // which leaves the pipes' far ends to the child alone.
  struct slotsBack {
    childRunner& r;
    bool in, done = false;
    void now() {
      if (done) return;
      done = true;
      for (int i = in ? 0 : 1; i < 3; ++i) ::dup3(r.devNull_.get(), r.slots_[i].get(), O_CLOEXEC);
    }
    ~slotsBack() { now(); }
  } back{*this, spec.input.has_value()};
  if ((spec.input && ::dup3(inR.get(), slots_[0].get(), O_CLOEXEC) < 0) ||
      ::dup3(outW.get(), slots_[1].get(), O_CLOEXEC) < 0 ||
      ::dup3(errW.get(), slots_[2].get(), O_CLOEXEC) < 0)
    return failStart(errno);
  inR.reset();
  outW.reset();
  errW.reset();

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  unsigned keepBelow =
      static_cast<unsigned>(std::max({slots_[0].get(), slots_[1].get(), slots_[2].get()})) + 1;
  unsigned long mask = 0;
  if (spec.childMask) std::memcpy(&mask, spec.childMask, sizeof mask);
  launch l{spec.path.c_str(), argv.data(), environ,
           slots_[0].get(), slots_[1].get(), slots_[2].get(), keepBelow,
           spec.dieWithParent, spec.defaultSigpipe, mask, false, nullptr, ::getpid(), 0};

  // The child starts on our CPU, which we are about to leave idle until it execs: left to
  // itself the scheduler often puts a new task on another CPU, where it waits behind what runs
  // there. The calling thread is held to its CPU for the clone only (the child inherits that);
  // each side then takes back the full set.
  cpu_set_t cpus;
  bool pinned = false;
  if (int cpu = ::sched_getcpu(); cpu >= 0 && cpu < CPU_SETSIZE &&
                                  ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
                                  CPU_COUNT(&cpus) > 1 && CPU_ISSET(cpu, &cpus)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    if (pinned) l.cpus = &cpus;
  }

  // Until it execs the child runs on our memory, so no handler of ours may run in it: every
  // signal stays blocked from before the clone until the child has reset its handlers.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int pidfdNo = -1;
  l.handlersCleared = true;
  pid_t pid = cloneClearingHandlers(childMain, &l, stack_, stackSize_, &pidfdNo);
  if (pid < 0 && errno == ENOSYS) {
    l.handlersCleared = false;
    pid = realClone()(childMain, static_cast<char*>(stack_) + stackSize_,
                      CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &l, &pidfdNo);
  }
  int cloneErr = errno;
  if (pinned) ::sched_setaffinity(0, sizeof cpus, &cpus);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return failStart(cloneErr);
  uniqueFd pidfd(pidfdNo);
  back.now();

  bool reaped = false;
  auto reap = [&](int flags) {
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | flags);
      if (rc == 0) break;
      if (errno == EINTR) continue;
      reaped = true;
      r.end = childEnd::lost;
      return;
    }
    if ((flags & WNOHANG) && info.si_pid == 0) return;
    reaped = true;
    if (info.si_code == CLD_EXITED) {
      r.end = childEnd::exited;
      r.status = info.si_status;
    } else {
      r.end = childEnd::signaled;
      r.status = info.si_status;
      r.coreDumped = info.si_code == CLD_DUMPED;
    }
  };

  if (l.error != 0) {
    reap(0);
    return failStart(l.error);
  }

  std::optional<sigpipeBlock> pipeGuard;
  std::string_view pending;
  if (spec.input) {
    pipeGuard.emplace();
    pending = *spec.input;
  }
  auto feed = [&] {
    while (!pending.empty()) {
      ssize_t n = ::write(inW.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno == EPIPE) pipeGuard->raised();
      break;  // the program stopped reading: what it did not take is dropped
    }
    inW.reset();
  };
  if (spec.input) feed();

  std::optional<childEnd> killedBy;
  childClock::time_point killedAt{}, outputFrom{};
  bool capped = false, cancelSeen = false;
  auto killFor = [&](childEnd why) {
    if (killedBy || reaped) return;
    killedBy = why;
    killedAt = childClock::now();
    sendKill(pidfd.get());
  };
  auto isCancelled = [&] {
    if (spec.cancelFd >= 0) {
      std::uint64_t drained;
      while (::read(spec.cancelFd, &drained, sizeof drained) < 0 && errno == EINTR) {
      }
    }
    return !spec.cancelled || spec.cancelled();
  };
  // Reads what is there; false once the stream has ended (or must no longer be read).
  auto pump = [&](uniqueFd& fd, bool keep, std::string& into, bool admit) {
    ssize_t n = ::read(fd.get(), chunk_.get(), kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    if (!keep) return;
    auto size = static_cast<std::size_t>(n);
    bool past = spec.outputCap != 0 && into.size() + size > spec.outputCap;
    std::size_t kept = past ? spec.outputCap - into.size() : size;
    bool admitted = !admit || !spec.admitOutput || spec.admitOutput(kept);
    if (admitted) into.append(chunk_.get(), kept);
    if (past || !admitted) {
      capped = true;
      outR.reset();
      errR.reset();
      killFor(childEnd::outputCapped);
    }
  };

  if (spec.cancelled && spec.cancelled()) killFor(childEnd::cancelled);
  for (;;) {
    auto now = childClock::now();
    childClock::time_point until = childClock::time_point::max();
    if (!reaped) {
      if (!killedBy) {
        if (now >= spec.deadline) {
          killFor(childEnd::deadline);
          continue;
        }
        until = spec.deadline;
      } else {
        until = later(killedAt, spec.killWait);
        if (now >= until) break;
      }
    } else {
      if (!outR && !errR) break;
      if (cancelSeen || capped) break;
      until = later(outputFrom, spec.outputWait);
      if (now >= until) break;
    }

    std::array<pollfd, 5> p{};
    nfds_t n = 0;
    int pidAt = -1, outAt = -1, errAt = -1, inAt = -1, cancelAt = -1;
    if (!reaped) pidAt = static_cast<int>(n), p[n++] = {pidfd.get(), POLLIN, 0};
    if (outR) outAt = static_cast<int>(n), p[n++] = {outR.get(), POLLIN, 0};
    if (errR) errAt = static_cast<int>(n), p[n++] = {errR.get(), POLLIN, 0};
    if (inW) inAt = static_cast<int>(n), p[n++] = {inW.get(), POLLOUT, 0};
    if (spec.cancelFd >= 0 && !cancelSeen)
      cancelAt = static_cast<int>(n), p[n++] = {spec.cancelFd, POLLIN, 0};
    int ready = ::poll(p.data(), n, msUntil(until));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Output first: what the program wrote before it ended belongs to the run.
    if (outAt >= 0 && p[outAt].revents) pump(outR, spec.keepOutput, r.out, true);
    if (errAt >= 0 && p[errAt].revents && errR) pump(errR, spec.keepErrors, r.err, false);
    if (inAt >= 0 && p[inAt].revents && inW) feed();
    if (cancelAt >= 0 && p[cancelAt].revents && isCancelled()) {
      cancelSeen = true;
      killFor(childEnd::cancelled);
    }
    if (pidAt >= 0 && p[pidAt].revents) {
      reap(0);
      outputFrom = killedBy ? killedAt : childClock::now();
    }
  }

  inW.reset();
  bool held = outR || errR;
  outR.reset();
  errR.reset();
  if (!reaped) {
    // It outlived its kill: a second one, and the reap is left to whoever adopts it.
    sendKill(pidfd.get());
    if (spec.adopt) {
      spec.adopt(std::move(pidfd));
    } else {
      reap(0);
    }
  }
  if (killedBy || capped || cancelSeen) {
    r.end = killedBy ? *killedBy : capped ? childEnd::outputCapped : childEnd::cancelled;
    r.status = 0;
    r.coreDumped = false;
  } else if (r.end == childEnd::exited && r.status == 0 && held) {
    r.end = childEnd::outputHeld;
  }
  return r;
}

}  // namespace common
