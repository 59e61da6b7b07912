// Running a helper program to its end on the common child runner, in the shim's terms: by
// absolute path, no shell, stdin from the null device, an optional kill deadline and a bounded
// wait for the streams, ended by the shim's stop requests. The program never outlives the
// shim: it is killed when the shim dies, however it dies.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/child.hpp"

namespace shim {

using steadyClock = std::chrono::steady_clock;

// A fixed length of time that started at some moment.
struct timeLimit {
  steadyClock::time_point at;
  steadyClock::duration length;

  static timeLimit after(steadyClock::duration d) { return {steadyClock::now() + d, d}; }
  bool expired() const { return steadyClock::now() >= at; }
};

struct runError {
  enum class failureKind {
    notStarted,    // text: "fork/exec PATH: reason"
    ended,         // text: "exit status 3", "signal: killed", ...
    notCollected,  // it exited, but something it left behind kept its output open
    tooMuchOutput, // it wrote more than runOptions::outputCap and was killed
    interrupted,   // a stop request reached the shim; text: "SIGTERM", ...
  };
  failureKind kind;
  std::string text;
  // Killed because runOptions::killAt passed while it still ran.
  bool timedOut = false;
};

struct runResult {
  std::optional<runError> error;
  std::string out;
  std::string err;
};

// While one lives, SIGTERM, SIGINT and SIGHUP (those the shim was not started with ignored) are
// caught instead of ending the shim at once, so that a stop request can kill a running program
// and still be reported. They are held back except inside the waits that look for them, so
// none is lost between a check and a wait.
class stopRequests {
 public:
  stopRequests();
  stopRequests(const stopRequests&) = delete;
  stopRequests& operator=(const stopRequests&) = delete;
  ~stopRequests();

  // The first stop request seen (also one still pending), or 0.
  int caught() const;
  // Becomes readable when a stop request is delivered (only inside waitMask()).
  int notice() const { return notice_; }
  // The signal mask to wait with: the watched signals deliverable.
  const sigset_t& waitMask() const { return waitMask_; }
  // The mask in force while one lives: the watched signals held back.
  const sigset_t& heldMask() const { return held_; }
  // The mask the shim had before: what a started program gets.
  const sigset_t& originalMask() const { return original_; }

 private:
  sigset_t watched_{};
  sigset_t original_{};
  sigset_t waitMask_{};
  sigset_t held_{};
  int notice_ = -1;
  struct sigaction saved_[3] {};
  bool installed_[3] = {};
};

struct runOptions {
  // The program is killed with SIGKILL when this passes while it runs.
  std::optional<steadyClock::time_point> killAt;
  // How long the output streams may stay open once the program has ended or been killed.
  std::optional<steadyClock::duration> outputWait;
  bool keepStderr = true;
  // Past this many bytes on a kept stream the program is killed.
  std::size_t outputCap = std::size_t{16} << 20;
  // When given, a stop request kills the program and ends the run.
  const stopRequests* stops = nullptr;
  // A runner made beforehand (its stack, /dev/null and descriptor slots), so that a caller who
  // waits for its turn to run the program does not make them after the turn has come.
  common::childRunner* runner = nullptr;
};

// argv[0] is passed as given; the environment and working directory are the caller's own.
runResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                     const runOptions& options);

// "SIGTERM" for SIGTERM.
std::string signalName(int sig);

}  // namespace shim
