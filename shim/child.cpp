// Helper programs run to their end for the shim, stopped when the shim is told to stop.
#include "shim/child.hpp"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "common/child.hpp"

namespace shim {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gStopNotice = -1;

void noteStop(int sig) {
  if (gStopSignal == 0) gStopSignal = sig;
  if (gStopNotice >= 0) {
    const int saved = errno;
    ::eventfd_write(gStopNotice, 1);
    errno = saved;
  }
}

std::string sizeText(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

stopRequests::stopRequests() {
  gStopSignal = 0;
  notice_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gStopNotice = notice_;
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

int stopRequests::caught() const {
  if (gStopSignal != 0) return gStopSignal;
  sigset_t pending;
  if (::sigpending(&pending) == 0)
    for (int sig : kStopSignals)
      if (sigismember(&watched_, sig) && sigismember(&pending, sig)) return sig;
  return 0;
}

stopRequests::~stopRequests() {
  // A request still pending has been seen through caught(); it must not end the shim before
  // the report of it is out.
  const timespec now{};
  while (::sigtimedwait(&watched_, nullptr, &now) > 0) {
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    if (installed_[i]) ::sigaction(kStopSignals[i], &saved_[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &original_, nullptr);
  gStopNotice = -1;
  if (notice_ >= 0) ::close(notice_);
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

programResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                         const runOptions& options) {
  const stopRequests* stops = options.stops;
  sigset_t current;
  ::sigprocmask(SIG_SETMASK, nullptr, &current);

  common::childSpec spec;
  spec.path = path;
  spec.argv = argv;
  spec.keepOutput = true;
  spec.keepErrors = options.keepStderr;
  spec.outputCap = options.outputCap;
  spec.dieWithParent = true;
  // What a plain pass-through hands runc: the mask and the ignored signals we were given.
  spec.childMask = stops ? &stops->originalMask() : &current;
  spec.defaultSigpipe = false;
  spec.reapIfIgnored = true;
  if (options.killAt) spec.deadline = *options.killAt;
  spec.killWait = common::childClock::duration::max();
  spec.outputWait = options.outputWait.value_or(common::childClock::duration::max());
  if (stops) spec.cancelFd = stops->notice();

  common::childResult c;
  {
    std::optional<common::childRunner> own;
    common::childRunner& runner = options.runner ? *options.runner : own.emplace();
    // Stop requests are let through for the run: the handler's notice ends it.
    if (stops) ::sigprocmask(SIG_SETMASK, &stops->waitMask(), nullptr);
    c = runner.run(spec);
    if (stops) ::sigprocmask(SIG_SETMASK, &stops->heldMask(), nullptr);
  }

  programResult result;
  result.out = std::move(c.out);
  result.err = std::move(c.err);
  using common::childEnd;
  if (int sig = stops ? stops->caught() : 0) {
    result.error = programError{childEnd::cancelled, signalName(sig)};
    return result;
  }
  if (c.ok()) return result;
  switch (c.end) {
    case childEnd::exited:
    case childEnd::signaled:
    case childEnd::lost:
    case childEnd::notStarted: result.error = programError{c.end, common::describe(c, path)}; break;
    case childEnd::deadline: result.error = programError{c.end, "signal: killed"}; break;
    case childEnd::outputCapped:
      result.error = programError{c.end, "output passed " + sizeText(options.outputCap)};
      break;
    case childEnd::outputHeld:
      result.error = programError{c.end, "its output stayed open after it exited"};
      break;
    case childEnd::cancelled: result.error = programError{c.end, "a stop request"}; break;
  }
  return result;
}

}  // namespace shim
