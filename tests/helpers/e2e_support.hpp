// Shared pieces of the end-to-end tests and the shim benchmarks: bounded child processes,
// files, a busybox rootfs and OCI bundles for real runc, and cgroup bookkeeping.
// Everything here expects to run as root inside tests/helpers/nsrun.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

struct RunOptions {
  std::chrono::milliseconds timeout = 60s;
  std::optional<std::string> input;       // stdin from a pipe fed with this; else /dev/null
  std::vector<std::string> env;           // NAME=VALUE entries added to (or replacing in) ours
  std::string stdoutPath, stderrPath;     // redirect to these files instead of capturing
  std::string cwd;
};

struct RunResult {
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
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts a long-lived child in its own process group, stdout and stderr appended to logPath;
// it is killed if this process ends first.
pid_t spawnBackground(const std::vector<std::string>& argv, const std::string& logPath,
                      const std::vector<std::string>& env = {});
// Reaps pid if it has ended; returns true then.
bool reaped(pid_t pid);
// SIGTERM (then SIGKILL after grace) to pid only, and reap it.
void stopChild(pid_t pid, std::chrono::milliseconds grace = 10s);

void sleepFor(std::chrono::milliseconds d);

// Polls cond every 20 ms until it holds or the timeout passes.
template <class F>
bool waitUntil(F&& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleepFor(std::chrono::milliseconds(20));
  }
}

std::string readFile(const std::string& path);  // empty when unreadable
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // names, sorted
std::string lastLine(const std::string& text);
// A string in double quotes with quotation marks and backslashes escaped: the form of the
// paths we write into JSON and TOML configuration files alike.
std::string quotedString(const std::string& s);
// Processes other than this one whose command line names `dir`: what an engine started for a
// test's own directory (its containerd, the task shims it left behind), and nothing else.
std::vector<pid_t> processesNaming(const std::string& dir);

// The test's scratch directory: ZORV_TEST_TMP (set by nsrun) or a fresh one under /tmp.
std::string scratchDir();
// A fresh directory under scratchDir() for one test case, so that cases run in one namespace
// (the whole binary under a single nsrun) never share files.
std::string caseDir();
std::string randomHex(std::size_t n);

// A rootfs holding Debian's static busybox with every applet linked in /bin.
void makeBusyboxRootfs(const std::string& dir);

struct BundleOptions {
  // Bounded, so that a container a crashed run could not delete still ends on its own.
  std::vector<std::string> args{"sh", "-c", "exec sleep 300"};
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::map<std::string, std::string> annotations;
  std::string rootfs = "rootfs";  // relative to the bundle or absolute
  std::string cgroupsPath;        // empty: runc's default
  std::size_t padEnv = 0;         // extra filler entries to reach a realistic size
};
// Writes DIR/config.json from `runc spec`, edited: the options above, no terminal, read-only root.
void makeBundle(const std::string& dir, const BundleOptions& options);

// Every cgroup hierarchy mounted under /sys/fs/cgroup (v1 controllers and the unified one).
std::vector<std::string> cgroupHierarchies();
// Removes REL (a path under the hierarchies' roots) and everything below it in every
// hierarchy, deepest first; cgroups still holding processes are left and reported.
std::vector<std::string> removeCgroupTree(const std::string& rel);

// Does the executable file contain this byte string? Used to tell a placeholder build from
// one that implements a behaviour, so that tests wait on it with a skip instead of failing.
bool binaryContains(const std::string& path, const std::string& needle);

// Empty when this process sits in the namespace nsrun makes (a tmpfs on /run, an overlay on
// /usr/bin); otherwise what is missing. Nothing may be placed in /usr/bin without it.
std::string isolationProblem();
// Puts an executable at PATH, replacing whatever is there without following a link to it (the
// host's /usr/bin/runc is a link into /usr/sbin, which is not covered by the overlay).
void installExecutable(const std::string& path, const std::string& content);

// Paths built by CMake.
std::string shimBin();
std::string gateBin();
std::string stubResolveBin();
std::string probeBin();
std::string execThroughBin();

// "/usr/bin/runc" as the host installs it, resolved (the overlay may replace the link).
std::string realRunc();

}  // namespace e2e
