// Files, descriptors and the test's environment: the small pieces every rig and test uses.
// The pieces that work on fixed system paths refuse to run outside tests/kit/bin/nsrun.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.hpp"

namespace kit {

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;

inline constexpr std::string_view kEngineSocket = "/var/run/docker.sock";
inline constexpr std::string_view kInternalSocket = "/run/zorv-config-gate/internal.sock";
inline constexpr std::string_view kRuntimeDir = "/run/zorv-config-gate";
inline constexpr std::string_view kLogPrefix = "zorv-config-gate: ";

// ---- environment --------------------------------------------------------------------------

// True inside tests/kit/bin/nsrun (a private tmpfs on /run). Helpers that touch fixed paths
// check it and throw std::runtime_error outside, so a stray run cannot touch the host.
bool isolated();
void requireIsolation();
// $ZORV_TEST_TMP: the test's own directory (made traversable for non-root peers).
std::string testTmp();
// The gate binary of this build tree.
std::string gateBinary();
// The systemd-socket-activate executable (PATH first, then /usr/lib/systemd, /lib/systemd).
std::string socketActivateBinary();

// A 64-character lower-case hexadecimal container id derived from n (distinct n, distinct ids).
std::string containerId(unsigned n);

// Writes an executable shell script at `path` ("#!/bin/sh\n" + body), replacing any file there.
// Meant for /usr/bin/zorv-config-resolve and /usr/bin/zorv-config-set inside the overlay.
void writeStub(const std::string& path, std::string_view scriptBody);
// Replaces `path` by a rename: a running reader of the old file (and a busy executable) stays
// undisturbed.
void replaceFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Writes into `path` itself (made if missing, truncated if not), for files whose inode counts.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);  // empty when unreadable
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // names, sorted
std::string lastLine(const std::string& text);
std::vector<std::string> lines(const std::string& text);    // newline removed
std::vector<std::string> splitNul(const std::string& s);   // fields ended by NUL bytes
// Each entry in brackets, for messages that must show where an argument begins and ends.
std::string joined(const std::vector<std::string>& v);
// A string in double quotes with quotation marks and backslashes escaped: the form of the
// paths we write into JSON and TOML configuration files alike.
std::string quotedString(const std::string& s);
std::string randomHex(std::size_t n);

// The test's scratch directory: ZORV_TEST_TMP (set by nsrun) or a fresh one under /tmp.
std::string scratchDir();
// A fresh directory under scratchDir() for one test case, so that cases run in one namespace
// (the whole binary under a single nsrun) never share files.
std::string caseDir();

// Does the executable file contain this byte string? Used to tell a placeholder build from
// one that implements a behaviour, so that tests wait on it with a skip instead of failing.
bool binaryContains(const std::string& path, const std::string& needle);
// Empty when this process sits in the namespace nsrun makes (a tmpfs on /run, an overlay on
// /usr/bin); otherwise what is missing. Nothing may be placed in /usr/bin without it.
std::string isolationProblem();
// Puts an executable at PATH, replacing whatever is there without following a link to it (the
// host's /usr/bin/runc is a link into /usr/sbin, which is not covered by the overlay).
void installExecutable(const std::string& path, const std::string& content);

// Programs of this build tree.
std::string shimBinary();
std::string stubResolveBin();
std::string probeBin();
std::string execThroughBin();
// A static program that takes a resolver slot and runs the resolve tool, and nothing more.
std::string slotFloorBin();

inline void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Polls cond every `every` until it holds or the timeout passes; true once it held.
template <class F>
bool waitUntil(F&& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleepFor(every);
  }
}

// ---- mounts and cgroups -------------------------------------------------------------------

// A line of /proc/self/mountinfo: where it is mounted, and after the " - " the file system
// type, its source and its super options.
struct mountEntry {
  std::string point, type, source, options;
};
// The mounts of this process's namespace, in the order mountinfo lists them.
std::vector<mountEntry> mountEntries();
// The cgroup of process `pid` (0: this one) in the hierarchy its cgroup file names by `key`
// ("name=systemd", "memory", "pids"; "" for the unified one); empty when no line names it.
std::string cgroupOf(pid_t pid, const std::string& key);

// ---- descriptors --------------------------------------------------------------------------

bool writeAll(int fd, std::string_view data);

enum class readStatus { line, eof, timeout, error };
struct readResult {
  readStatus status = readStatus::error;
  std::string text;  // the line without its newline, or what came before eof/timeout
  explicit operator bool() const { return status == readStatus::line; }
};
// Reads one line byte by byte (nothing past the newline is consumed).
readResult readLine(int fd, millis timeout = 5s);
// Lines of any length read a buffer at a time (readLine takes a byte per call): what a reader of
// long lines or of many lines uses. Bytes past a line stay in the reader for the next.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its newline; nullopt at the timeout, at eof or on an error (closed()
  // then tells which).
  std::optional<std::string> next(millis timeout);
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool closed_ = false;
};
// True when the other side closes (EOF or reset) within the timeout without sending a byte.
bool expectClosed(int fd, millis timeout = 5s);

common::uniqueFd connectUnix(const std::string& path);  // invalid fd on failure, errno kept
// A listening Unix socket at path (removed first if present), close-on-exec off when asked.
common::uniqueFd listenUnix(const std::string& path, bool cloexec = true);
common::uniqueFd listenTcpLoopback(bool cloexec = true);

struct fdInfo {
  int fd = -1;
  std::string target;  // readlink of /proc/<pid>/fd/<n>, e.g. "socket:[1234]"
  bool cloexec = false;
};
std::vector<fdInfo> openFds(pid_t pid);

}  // namespace kit
