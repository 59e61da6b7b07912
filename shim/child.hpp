#pragma once
// Running a helper program to its end: by absolute path, no shell, stdin from the null device,
// both output streams collected, an optional kill deadline and a bounded wait for the streams.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace shim {

using Clock = std::chrono::steady_clock;

// A fixed length of time that started at some moment.
struct Deadline {
  Clock::time_point at;
  Clock::duration length;

  static Deadline after(Clock::duration d) { return {Clock::now() + d, d}; }
  bool expired() const { return Clock::now() >= at; }
};

struct RunError {
  enum class Kind { notStarted, ended, notCollected };
  Kind kind;
  std::string text;  // "fork/exec PATH: reason", "exit status 3", "signal: killed", ...
};

struct RunResult {
  std::optional<RunError> error;
  std::string out;
  std::string err;
};

struct RunOptions {
  // The program is killed with SIGKILL when this passes while it runs.
  std::optional<Clock::time_point> killAt;
  // How long the output streams may stay open once the program has ended or been killed.
  std::optional<Clock::duration> outputWait;
  bool keepStderr = true;
};

// argv[0] is passed as given; the environment and working directory are the caller's own.
RunResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& options);

}  // namespace shim
