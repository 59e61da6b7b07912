// Black-box test kit for the gate. The pieces that work on fixed system paths
// (/var/run/docker.sock, /run/zorv-config-gate, /usr/bin stubs) refuse to run outside
// tests/helpers/nsrun: build black-box tests with zorv_blackbox_test() (cmake/testkit.cmake),
// which runs every test case in a private namespace of its own. Peers and an engine stand-in on
// a path of the test's own also serve component tests outside it.
//
//   EngineStandin engine;                     // HTTP/1.1 on /var/run/docker.sock, own thread
//   engine.setAnnotation(id, "se.zorv.config-id", "alpha");
//   engine.setReply(id, {rawBytes, Reply::Then::hold});   // statuses, chunked, stalls ...
//   engine.calls(id);                         // requests seen for that container
//
//   GateProcess gate = GateProcess::activated();   // real binary under systemd-socket-activate
//   Peer peer(inContainer(containerId(1)));   // forked child in a docker-<id>.scope cgroup
//   common::UniqueFd c = peer.connect(gate.socketPath()); // first connect starts the gate
//   gate.waitForLog("identity") ; gate.gateLines(); gate.openFds();
//
//   DirectLaunch l; l.fd3 = listener.get(); l.listenPid = "0{pid}";
//   GateProcess::direct(l).waitExit();      // status as waitpid gives it; gateLines()
//
//   writeStub("/usr/bin/zorv-config-resolve", "cat\n");  // shell body after #!/bin/sh
//   writeAll(fd, "..."); readLine(fd, 2s); expectClosed(fd, 2s);
//
// Everything a helper starts (threads, processes, cgroup directories) ends with its object.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.hpp"

namespace testkit {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kEngineSocket = "/var/run/docker.sock";
inline constexpr std::string_view kInternalSocket = "/run/zorv-config-gate/internal.sock";
inline constexpr std::string_view kRuntimeDir = "/run/zorv-config-gate";
inline constexpr std::string_view kLogPrefix = "zorv-config-gate: ";

// ---- environment --------------------------------------------------------------------------

// True inside tests/helpers/nsrun (a private tmpfs on /run). Helpers that touch fixed paths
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
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const std::string& path);

// ---- descriptors --------------------------------------------------------------------------

bool writeAll(int fd, std::string_view data);

enum class ReadStatus { line, eof, timeout, error };
struct ReadResult {
  ReadStatus status = ReadStatus::error;
  std::string text;  // the line without its newline, or what came before eof/timeout
  explicit operator bool() const { return status == ReadStatus::line; }
};
// Reads one line byte by byte (nothing past the newline is consumed).
ReadResult readLine(int fd, Millis timeout = 5s);
// True when the other side closes (EOF or reset) within the timeout without sending a byte.
bool expectClosed(int fd, Millis timeout = 5s);

common::UniqueFd connectUnix(const std::string& path);  // invalid fd on failure, errno kept
// A listening Unix socket at path (removed first if present), close-on-exec off when asked.
common::UniqueFd listenUnix(const std::string& path, bool cloexec = true);
common::UniqueFd listenTcpLoopback(bool cloexec = true);

struct FdInfo {
  int fd = -1;
  std::string target;  // readlink of /proc/<pid>/fd/<n>, e.g. "socket:[1234]"
  bool cloexec = false;
};
std::vector<FdInfo> openFds(pid_t pid);

// ---- engine stand-in ----------------------------------------------------------------------

// A canned answer to one inspect request.
struct Reply {
  enum class Then { close, hold };
  Reply(std::string b = {}, Then t = Then::close) : bytes(std::move(b)), then(t) {}
  std::string bytes;        // written as they are: status line, headers, body
  Then then = Then::close;  // hold: keep the connection open, read and discard until the peer goes
};

// Helpers for Reply::bytes.
std::string httpResponse(int status, std::string_view body,
                         std::string_view extraHeaders = "Content-Type: application/json\r\n");
std::string chunkedResponse(int status, const std::vector<std::string>& chunks);
std::string closeDelimitedResponse(int status, std::string_view body);
// {"State":{...,"Pid":mainPid},"HostConfig":{"Annotations":{...}}} with the values escaped as
// JSON strings; a mainPid of 0 is a container that is not running.
std::string inspectBody(const std::map<std::string, std::string>& annotations, pid_t mainPid = 0);

class EngineStandin {
 public:
  explicit EngineStandin(std::string socketPath = std::string(kEngineSocket));
  ~EngineStandin();
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;

  // The default answer for a known id: 200 with inspectBody of its annotations and main pid;
  // unknown ids get 404 with an engine-like message body.
  void setAnnotation(const std::string& id, const std::string& key, const std::string& value);
  // The container's main process (State.Pid); without one the container is not running. The
  // gate admits only peers that share this process's container cgroup.
  void setMainPid(const std::string& id, pid_t pid);
  // Replaces the default answer for one id.
  void setReply(const std::string& id, Reply reply);
  // Replaces the answer for every id without a reply of its own.
  void setDefaultReply(Reply reply);

  int calls(const std::string& id) const;  // inspect requests seen for id
  int totalCalls() const;                  // every request, any path
  int connections() const;                 // connections accepted
  int openConnections() const;             // connections not yet closed by either side
  bool waitForCalls(const std::string& id, int n, Millis timeout = 5s) const;
  // Until no connection is open (the stand-in sees a close only when it next reads).
  bool waitIdle(Millis timeout = 5s) const;
  std::vector<std::string> requestHeads() const;  // each request head as received
  const std::string& socketPath() const { return path_; }

 private:
  struct State;
  std::string path_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- the gate process ---------------------------------------------------------------------

struct DirectLaunch {
  int fd3 = -1;  // becomes descriptor 3 of the gate; -1 leaves 3 closed
  // Activation variables; "{pid}" is replaced by the gate's own pid. nullopt leaves it unset.
  std::optional<std::string> listenPid = "{pid}";
  std::optional<std::string> listenFds = "1";
  std::optional<std::string> listenFdNames = "gate";
};

class GateProcess {
 public:
  // Creates /run/zorv-config-gate (unless makeRuntimeDir is false) and starts the gate under
  // systemd-socket-activate listening at socketPath (default $ZORV_TEST_TMP/gate.sock, mode
  // 0777 so non-root peers can connect). The gate itself execs on the first connection.
  static GateProcess activated(std::string socketPath = "", bool makeRuntimeDir = true);
  // Starts the gate binary itself with the given descriptor 3 and activation variables.
  static GateProcess direct(const DirectLaunch& launch, bool makeRuntimeDir = true);

  GateProcess(GateProcess&&) noexcept;
  GateProcess& operator=(GateProcess&&) = delete;
  ~GateProcess();  // SIGKILL to the pid it started, then reaped

  // For activated(): connects once from this process and hangs up, then waits until the
  // internal leg exists. The gate logs the refusal of that host peer (triggerPid()).
  void activate(Millis timeout = 10s);
  pid_t triggerPid() const;

  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }

  bool waitForLog(std::string_view substring, Millis timeout = 5s) const;
  // Lines of standard error, newline removed: all of them, or only gate log lines with
  // the "zorv-config-gate: " prefix removed (systemd-socket-activate writes its own).
  std::vector<std::string> logLines() const;
  std::vector<std::string> gateLines() const;
  std::string stderrText() const;

  // The exit status as waitpid reports it, once the process has ended within the timeout.
  std::optional<int> waitExit(Millis timeout = 10s);
  bool running();
  std::vector<FdInfo> openFds() const { return testkit::openFds(pid_); }
  void pause();   // SIGSTOP: connections queue in the backlogs until resume()
  void resume();  // SIGCONT
  void kill();

  struct Log;  // standard error as read so far

 private:
  GateProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string socketPath_;
  std::shared_ptr<Log> log_;
  std::thread reader_;
};

// ---- peers --------------------------------------------------------------------------------

enum class CgroupForm {
  host,         // stays in the test's own cgroup
  systemdScope, // .../system.slice/docker-<id>.scope
  cgroupfs,     // .../docker/<id>
  custom,       // .../<customPath>, taken as it is
  join,         // customPath is an absolute cgroup directory (another peer's), made if missing
};

struct PeerOptions {
  CgroupForm form = CgroupForm::host;
  std::string containerId;  // for systemdScope and cgroupfs
  std::string customPath;   // for custom: relative path under the test's cgroup directory
  uid_t uid = 0;            // setresuid (and gid the same) in the child when not 0
};
PeerOptions onHost(uid_t uid = 0);
PeerOptions inContainer(std::string containerId, CgroupForm form = CgroupForm::systemdScope,
                        uid_t uid = 0);
PeerOptions inCgroup(std::string customPath, uid_t uid = 0);
class Peer;
// In the cgroup of `other`, or in `sub` below it (made for this peer and removed with it).
PeerOptions inCgroupOf(const Peer& other, std::string sub = "", uid_t uid = 0);

// A forked child that sits in a cgroup of its own choosing and connects on request; the
// connected descriptor comes back to the test, the child keeps none and lives until exit().
class Peer {
 public:
  explicit Peer(PeerOptions options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects from the child; an invalid fd (errno set) when the connect failed.
  common::UniqueFd connect(const std::string& path);
  pid_t pid() const { return pid_; }
  // The cgroup directory the child was placed in (empty for host).
  const std::string& cgroupDir() const { return cgroupDir_; }
  // Kills and reaps the child (pid() still names it); its connections stay open on the test's side.
  void exit();

 private:
  pid_t pid_ = -1;  // kept after exit(), for the messages that name it
  bool alive_ = false;
  int control_ = -1;
  std::string cgroupDir_;
  std::vector<std::string> madeDirs_;  // deepest last
};

// The cgroup hierarchy peers are placed in (a mount under /sys/fs/cgroup), and this process's
// directory in it.
std::string cgroupHierarchy();

}  // namespace testkit
