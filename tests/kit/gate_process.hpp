// gateProcess: the real gate binary as a test's child, activated or started directly, and its log.
// The real gate binary as a test's child: under systemd-socket-activate, or started directly
// with a descriptor 3 and activation variables of the test's choosing; its log as it comes.
//
//   gateProcess gate = gateProcess::activated();   // real binary under systemd-socket-activate
//   common::uniqueFd c = peer.connect(gate.socketPath()); // first connect starts the gate
//   gate.waitForLog("identity") ; gate.gateLines(); gate.openFds();
//
//   directLaunch l; l.fd3 = listener.get(); l.listenPid = "0{pid}";
//   gateProcess::direct(l).waitExit();      // status as waitpid gives it; gateLines()
#pragma once
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"

namespace kit {

// ---- the gate process ---------------------------------------------------------------------

struct directLaunch {
  int fd3 = -1;  // becomes descriptor 3 of the gate; -1 leaves 3 closed
  // Activation variables; "{pid}" is replaced by the gate's own pid. nullopt leaves it unset.
  std::optional<std::string> listenPid = "{pid}";
  std::optional<std::string> listenFds = "1";
  std::optional<std::string> listenFdNames = "gate";
};

class gateProcess {
 public:
  // Creates /run/zorv-config-gate (unless makeRuntimeDir is false) and starts the gate under
  // systemd-socket-activate listening at socketPath (default $ZORV_TEST_TMP/gate.sock, mode
  // 0777 so non-root peers can connect). The gate itself execs on the first connection.
  static gateProcess activated(std::string socketPath = "", bool makeRuntimeDir = true);
  // Starts the gate binary itself with the given descriptor 3 and activation variables.
  static gateProcess direct(const directLaunch& launch, bool makeRuntimeDir = true);

  gateProcess(gateProcess&&) noexcept;
  gateProcess& operator=(gateProcess&&) = delete;
  ~gateProcess();  // SIGKILL to the pid it started, then reaped

  // For activated(): connects once from this process and hangs up, then waits until the
  // internal leg exists. The gate logs the refusal of that host peer (triggerPid()).
  void activate(millis timeout = 10s);
  pid_t triggerPid() const;

  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }

  bool waitForLog(std::string_view substring, millis timeout = 5s) const;
  // Lines of standard error, newline removed: all of them, or only gate log lines with
  // the "zorv-config-gate: " prefix removed (systemd-socket-activate writes its own).
  std::vector<std::string> logLines() const;
  std::vector<std::string> gateLines() const;
  std::string stderrText() const;

  // The exit status as waitpid reports it, once the process has ended within the timeout.
  std::optional<int> waitExit(millis timeout = 10s);
  bool running();
  std::vector<fdInfo> openFds() const { return kit::openFds(pid_); }
  void pause();   // SIGSTOP: connections queue in the backlogs until resume()
  void resume();  // SIGCONT
  void kill();

  struct logCapture;  // standard error as read so far

 private:
  gateProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string socketPath_;
  std::shared_ptr<logCapture> log_;
  std::thread reader_;
};

}  // namespace kit
