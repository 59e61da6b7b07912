// The one process launcher of tests, soaks and benchmarks: spawn, wait with a deadline, reap.
// Argv, environment, working directory, descriptors, cgroup and namespaces are set in the child;
// a child object owns the pid and kills and reaps it unless it was reaped first.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kit {

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;

struct launchSpec {
  // argv[0] is the executable, by path (no PATH search). Empty with `body` set.
  std::vector<std::string> argv;
  // Run in the forked child instead of exec, ending the child with its result. The child of a
  // threaded process: the body may only make async-signal-safe calls.
  std::function<int()> body;
  // The child's environment: `env` when given, else ours; then `dropEnv` prefixes removed and
  // `addEnv` NAME=VALUE entries added, replacing ours of the same name.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> dropEnv;
  std::vector<std::string> addEnv;
  // One entry whose "{pid}" the child replaces with its own pid (only it knows it before exec).
  std::optional<std::string> pidEnv;
  std::string cwd;
  // Child descriptor -> our descriptor it becomes (dup'ed in the child, so ours may be
  // close-on-exec); -1 closes it. Unnamed descriptors are inherited as they are, unless
  // `closeFrom` is set: then every descriptor from it up that the map does not name is closed.
  std::map<int, int> fds;
  std::optional<int> closeFrom;
  bool ownProcessGroup = false;  // setpgid(0, 0): a timeout can kill the whole group
  bool clearSignalMask = false;  // an empty signal mask whatever ours is
  bool dieWithParent = false;    // PR_SET_PDEATHSIG SIGKILL, for daemons a crashed test leaves
  int unshareFlags = 0;          // CLONE_NEW* namespaces the child enters before exec
  std::string joinCgroup;        // a cgroup directory the child moves itself into before exec
  std::vector<int> cpus;         // pin the child to these processors (modulo the online count)
};

// Opens `path` for a child's descriptor (close-on-exec here; the launcher dups it).
int openForChild(const std::string& path, int flags, mode_t mode = 0644);

// The status waitpid gave, in the form shells use: the exit code, or 128 + the signal.
int exitCode(int waitStatus);

// A started process, killed (SIGKILL) and reaped with its object unless it was reaped first.
class child {
 public:
  child() = default;
  explicit child(pid_t pid) : pid_(pid) {}
  child(child&& o) noexcept;
  child& operator=(child&& o) noexcept;
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() { killAndReap(); }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The status as waitpid gives it, once the process has ended within the timeout.
  std::optional<int> wait(millis timeout);
  int wait();  // without a deadline
  // Sends `signal` unless already reaped, then waits for the end; the status.
  int killAndReap(int signal = 9);
  // Stops owning the process; the pid is the caller's to reap.
  pid_t release();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts the process; throws std::runtime_error when it cannot (exec failure shows as exit 127).
child launch(const launchSpec& spec);

// For pids a rig holds without a child object (reaped by the caller's own rules).
std::optional<int> waitFor(pid_t pid, millis timeout);
bool reapIfEnded(pid_t pid);
int killAndReap(pid_t pid, int signal = 9);

// ---- bounded runs and background daemons, on top of launch() ------------------------------

struct runOptions {
  std::chrono::milliseconds timeout = 60s;
  std::optional<std::string> input;       // stdin from a pipe fed with this; else /dev/null
  std::vector<std::string> env;           // NAME=VALUE entries added to (or replacing in) ours
  std::string stdoutPath, stderrPath;     // redirect to these files instead of capturing
  std::string cwd;
};

struct runOutcome {
  int exitCode = -1;   // valid when exited
  int signal = 0;      // non-zero when killed by a signal
  bool exited = false;
  bool timedOut = false;
  std::string out, err;
  bool ok() const { return exited && exitCode == 0; }
  std::string describe() const;  // "exit status N", "signal N", "timed out", plus stderr
};

// Runs argv[0] by absolute path, bounded by the timeout (the process group is killed then).
// Output streams held open by descendants are read for at most a second after the exit.
runOutcome run(const std::vector<std::string>& argv, const runOptions& options = {});
runOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts a long-lived child in its own process group, stdout and stderr appended to logPath;
// it is killed if this process ends first.
pid_t spawnBackground(const std::vector<std::string>& argv, const std::string& logPath,
                      const std::vector<std::string>& env = {});
// Starts a daemon as spawnBackground does (its pid in `pid`, -1 once it has exited) and waits
// until `answers` holds. Empty then; otherwise why not, for a skip message: "NAME exited" or
// "NAME did not answer in time", after `stop` has run, and the last line of its log.
std::string startDaemon(pid_t& pid, const std::vector<std::string>& argv, const std::string& logPath,
                        const std::vector<std::string>& env, const std::function<bool()>& answers,
                        std::chrono::milliseconds timeout, const std::function<void()>& stop);
// Reaps pid if it has ended; returns true then.
bool reaped(pid_t pid);
// SIGTERM (then SIGKILL after grace) to pid only, and reap it.
void stopChild(pid_t pid, std::chrono::milliseconds grace = 10s);

}  // namespace kit
