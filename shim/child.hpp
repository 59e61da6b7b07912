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

// How a program run for the shim failed, in the child runner's words (a child that exited by
// itself with status 0 did not fail), with the shim's own meaning for two of them: `cancelled` is
// a stop request that reached the shim, also one that came before the program was started or
// after it ended, and `deadline` is runOptions::killAt passing while the program still ran.
struct programError {
  common::childEnd end;
  // notStarted: "fork/exec PATH: reason"; exited, signaled, lost: "exit status 3",
  // "signal: killed", ...; deadline: "signal: killed"; cancelled: the stop request, "SIGTERM",
  // ...; outputCapped: "output passed 16 MiB"; outputHeld: what stayed open.
  std::string text;

  // It ran to an end, by itself or killed at the deadline: `text` says which end.
  bool ended() const {
    using common::childEnd;
    return end == childEnd::exited || end == childEnd::signaled || end == childEnd::lost ||
           end == childEnd::deadline;
  }
};

struct programResult {
  std::optional<programError> error;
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
programResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                         const runOptions& options);

// "SIGTERM" for SIGTERM.
std::string signalName(int sig);

}  // namespace shim
