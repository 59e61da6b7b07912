// The resolver slots under /run and the resolve tool run while one is held.
#include "shim/resolver.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include "common/log_quote.hpp"

namespace shim {

namespace {

using common::uniqueFd;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirs(const std::string& path, mode_t mode) {
  if (isDir(path)) return true;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirs(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && isDir(path);
}

bool lockWithoutWaiting(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// flock cannot take a signal mask: stop requests are let through for the wait itself. One that
// lands between the check and the call is seen once the slot is granted.
bool lockWaiting(int fd, const stopRequests* stops) {
  for (;;) {
    if (stops && stops->caught()) return false;
    if (stops) ::sigprocmask(SIG_SETMASK, &stops->waitMask(), nullptr);
    const int rc = stops && stops->caught() ? -1 : ::flock(fd, LOCK_EX);
    const int err = errno;
    if (stops) ::sigprocmask(SIG_SETMASK, &stops->heldMask(), nullptr);
    if (rc == 0) return true;
    if (err != EINTR || (stops && stops->caught())) return false;
  }
}

std::string durationText(steadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

const char* const kBadOutput = "the resolver failed; run 'zorv config' on the host to see why";

}  // namespace

unsigned slotsFromAffinity() {
  long count = 0;
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) {
      CPU_FREE(s);
    });
    if (!set) break;
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      count = CPU_COUNT_S(size, set.get());
      break;
    }
    if (errno != EINVAL) break;
  }
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::max(count, 2L));
}

unsigned resolverSlots() {
  static const unsigned n = slotsFromAffinity();
  return n;
}

uniqueFd takeResolverSlot(const resolverLimits& limits, const stopRequests* stops) {
  if (!makeDirs(limits.slotDir, 0700)) return {};
  const unsigned n = limits.slots ? limits.slots : resolverSlots();
  const pid_t pid = limits.pid ? limits.pid : ::getpid();
  const unsigned home = static_cast<unsigned>(pid) % n;
  uniqueFd homeFile;
  for (unsigned i = 0; i < n; ++i) {
    std::string path = limits.slotDir + "/" + std::to_string(i);
    uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) break;
    if (lockWithoutWaiting(fd.get())) return fd;  // homeFile, if held, closes here
    if (i == home) homeFile = std::move(fd);
  }
  if (homeFile && lockWaiting(homeFile.get(), stops)) return homeFile;
  return {};
}

void releaseResolverSlot(uniqueFd& slot) { slot.reset(); }

std::string resolveFailure(const timeLimit& deadline, const programError& error) {
  using common::childEnd;
  switch (error.end) {
    case childEnd::cancelled: return "the configuration lookup was interrupted by " + error.text;
    // Only a tool still running when the deadline passed is a slow lookup; one that ended in
    // time is judged by its own end, even when the wait for its output took the time after.
    case childEnd::deadline:
      return "the configuration lookup did not finish within " + durationText(deadline.length) +
             ", most likely because too many containers are starting at once; retry with 'zorv "
             "start'";
    case childEnd::exited:
    case childEnd::signaled:
    case childEnd::lost:
      return "the configuration lookup failed (" + error.text +
             "); run 'zorv config' on the host to see why";
    case childEnd::outputHeld:
      return "the configuration tool exited, but its output stayed open after it (a process it "
             "left behind holds it); run 'zorv config' on the host to see why";
    case childEnd::outputCapped:
      return "the configuration tool was killed: its " + error.text +
             "; run 'zorv config' on the host to see why";
    case childEnd::notStarted: break;
  }
  return "the configuration tool could not be started: " + error.text;
}

common::result<envValues> resolve(const std::string& identity, const resolverLimits& limits) {
  stopRequests stops;
  // Made before the wait for a slot: once a slot is ours, the host-wide limit runs on our time.
  common::childRunner runner;
  uniqueFd slot = takeResolverSlot(limits, &stops);
  if (int sig = stops.caught()) {
    const timeLimit unused = timeLimit::after(limits.deadline);
    return common::failure{
        resolveFailure(unused, programError{common::childEnd::cancelled, signalName(sig)})};
  }
  const timeLimit deadline = timeLimit::after(limits.deadline);
  runOptions options;
  options.killAt = deadline.at;
  options.outputWait = limits.outputWait;
  options.keepStderr = false;
  options.outputCap = limits.outputCap;
  options.stops = &stops;
  options.runner = &runner;
  std::vector<std::string> argv{limits.tool};
  for (std::string& a : common::resolveArgs(identity)) argv.push_back(std::move(a));
  programResult run = runProgram(limits.tool, argv, options);
  releaseResolverSlot(slot);
  if (run.error) return common::failure{resolveFailure(deadline, *run.error)};

  common::json::value doc;
  if (common::json::parse(run.out, doc).failed()) return common::failure{kBadOutput};
  envValues values;
  if (doc.isNull()) return values;
  if (!doc.isObject()) return common::failure{kBadOutput};
  for (auto& [name, v] : doc.object) {
    // An empty name or one with "=" cannot be an environment entry, and a "," would split it
    // in the record that every later exec replays from.
    if (name.empty() || name.find_first_of("=,") != std::string::npos)
      return common::failure{"the resolver returned the variable name " + common::logQuote(name) +
                   ", which cannot be injected (a name must be non-empty and hold no \"=\" or "
                   "\",\"); run 'zorv config' on the host to see why"};
    if (v.isString())
      values.emplace(name, std::move(v.text));
    else if (v.isNull())
      values.emplace(name, std::string());
    else
      return common::failure{kBadOutput};
  }
  return values;
}

}  // namespace shim
