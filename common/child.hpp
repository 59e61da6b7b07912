// Running a program to its end from the calling thread: started by absolute path with only
// 0, 1 and 2 open, watched with poll against a deadline and a cancellation descriptor, killed
// when it must be, and always reaped.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace common {

using childClock = std::chrono::steady_clock;

struct childSpec {
  std::string path;               // absolute; no search path is consulted
  std::vector<std::string> argv;  // argument 0 first, passed as given
  // Written to standard input, which is then closed; without it the input is /dev/null.
  std::optional<std::string_view> input;
  bool keepOutput = true;
  bool keepErrors = false;
  // Past this many bytes of kept output (either stream) the program is killed; 0: no cap.
  std::size_t outputCap = 0;
  // Asked before each piece of kept standard output is kept, with its size; false: the piece
  // is not kept and the program is killed as for the cap.
  std::function<bool(std::size_t)> admitOutput;
  // The program gets SIGKILL when the thread that started it ends.
  bool dieWithParent = false;
  // The signal mask the program starts with; without it, nothing is blocked.
  const sigset_t* childMask = nullptr;
  // SIGPIPE starts with its default action even where we ignore it (a daemon's ignore is its
  // own); false hands it on as it is, like every other ignored signal.
  bool defaultSigpipe = true;
  // For a process started with SIGCHLD ignored, where the kernel would reap the program itself
  // and its end would be `lost`: SIGCHLD is set back to its default for the run, then restored.
  // It changes a process-wide disposition: single-threaded callers only.
  bool reapIfIgnored = false;
  childClock::time_point deadline = childClock::time_point::max();
  // After our kill: how long the reap may take before a second kill and giving up on it.
  // duration::max() here and below: no limit.
  childClock::duration killWait = std::chrono::seconds(30);
  // After the exit, or our kill: how long the output streams may stay open.
  childClock::duration outputWait = std::chrono::seconds(30);
  // When readable, it is drained and `cancelled` asked (no predicate: readable means
  // cancelled). A cancel kills a running program and ends the wait for its output, also the
  // wait that follows a kill of ours.
  int cancelFd = -1;
  std::function<bool()> cancelled;
  // Takes a program that outlived killWait after its second kill; without it the run waits
  // for the reap, however long that takes.
  std::function<void(uniqueFd pidfd)> adopt;
};

enum class childEnd {
  exited,        // by itself; `status` is the exit status, 0 included
  signaled,      // by a signal we did not send; `status` is the signal
  notStarted,    // `status` is the errno
  cancelled,     // killed by us: the cancellation
  deadline,      // killed by us: the deadline
  outputCapped,  // killed by us: more output than the cap
  outputHeld,    // exited with status 0, but its output stayed open past outputWait
  lost,          // someone else reaped it (SIGCHLD ignored): the status is unknown
};

struct childResult {
  childEnd end = childEnd::exited;
  int status = 0;
  bool coreDumped = false;
  std::string out, err;

  bool ok() const { return end == childEnd::exited && status == 0; }
};

// "exit status 3", "signal: killed", "fork/exec PATH: reason", ...
std::string describe(const childResult& r, std::string_view path);

// Starts and watches programs, one at a time, on the thread that calls run(). Keeps what each
// start would otherwise make afresh: the stack the child runs on until it execs, /dev/null,
// and three low descriptor numbers where the child's ends of its pipes wait for it. The child
// shares our descriptor table until it takes a copy of just the numbers up to those three, so a
// start costs the same with thousands of connections open: make the runner early, while the
// table is small.
class childRunner {
 public:
  childRunner();
  ~childRunner();
  childRunner(const childRunner&) = delete;
  childRunner& operator=(const childRunner&) = delete;

  childResult run(const childSpec& spec);

 private:
  void* stack_ = nullptr;
  std::size_t stackSize_ = 0;
  uniqueFd devNull_;
  uniqueFd slots_[3];  // stdin, stdout, stderr of the next child; /dev/null between runs
  std::unique_ptr<char[]> chunk_;
};

}  // namespace common
