// Start-up of the real gate binary: activation, its refusals, the internal leg, the accept
// loops and the descriptors the gate holds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/helpers/testkit.hpp"

using namespace testkit;

namespace {

const std::string kListenerPrefix = "no listening socket (run via zorv-config-gate.socket): ";

bool exitedWith1(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
}

TEST(GateStartup, WithoutActivationExitsWithOneLine) {
  DirectLaunch none;
  none.listenPid.reset();
  none.listenFds.reset();
  none.listenFdNames.reset();
  GateProcess gate = GateProcess::direct(none);
  EXPECT_TRUE(exitedWith1(gate.waitExit()));
  EXPECT_EQ(gate.stderrText(), "zorv-config-gate: " + kListenerPrefix +
                                   "LISTEN_PID=\"\" is not this process\n");
}

TEST(GateStartup, RefusesWhatIsNotItsActivation) {
  const std::string tmp = testTmp();
  common::UniqueFd unixListener = listenUnix(tmp + "/gate.sock");
  common::UniqueFd tcpListener = listenTcpLoopback();
  writeFile(tmp + "/plain", "x");
  common::UniqueFd regular(::open((tmp + "/plain").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string internal(kInternalSocket);

  struct Case {
    const char* name;
    std::function<void(DirectLaunch&)> launch;
    std::function<void()> prepare;  // the runtime directory exists and is empty before it
    std::string message;            // "{pid}" stands for the gate's pid
  } cases[] = {
      {"leading zero", [](DirectLaunch& l) { l.listenPid.emplace("0{pid}"); }, {},
       kListenerPrefix + "LISTEN_PID=\"0{pid}\" is not this process"},
      {"sign", [](DirectLaunch& l) { l.listenPid.emplace("+{pid}"); }, {},
       kListenerPrefix + "LISTEN_PID=\"+{pid}\" is not this process"},
      {"blanks", [](DirectLaunch& l) { l.listenPid.emplace(" {pid} "); }, {},
       kListenerPrefix + "LISTEN_PID=\" {pid} \" is not this process"},
      {"another pid", [](DirectLaunch& l) { l.listenPid.emplace("1"); }, {},
       kListenerPrefix + "LISTEN_PID=\"1\" is not this process"},
      {"two descriptors", [](DirectLaunch& l) { l.listenFds.emplace("2"); }, {},
       kListenerPrefix + "LISTEN_FDS=\"2\", want exactly one listening socket"},
      {"leading zero count", [](DirectLaunch& l) { l.listenFds.emplace("01"); }, {},
       kListenerPrefix + "LISTEN_FDS=\"01\", want exactly one listening socket"},
      {"blank count", [](DirectLaunch& l) { l.listenFds.emplace(" 1"); }, {},
       kListenerPrefix + "LISTEN_FDS=\" 1\", want exactly one listening socket"},
      {"no count", [](DirectLaunch& l) { l.listenFds.reset(); }, {},
       kListenerPrefix + "LISTEN_FDS=\"\", want exactly one listening socket"},
      {"tcp listener", [&](DirectLaunch& l) { l.fd3 = tcpListener.get(); }, {},
       kListenerPrefix + "the activated socket is not a unix socket"},
      {"regular file", [&](DirectLaunch& l) { l.fd3 = regular.get(); }, {},
       kListenerPrefix + "the activated descriptor is not a listening socket: socket operation "
                         "on non-socket"},
      {"closed descriptor", [](DirectLaunch& l) { l.fd3 = -1; }, {},
       kListenerPrefix + "the activated descriptor is not a listening socket: bad file "
                         "descriptor"},
      {"internal socket present", {}, [&] { writeFile(internal, ""); },
       "cannot listen on the internal leg: bind " + internal + ": address already in use"},
      {"runtime directory missing", {}, [] { ::rmdir(std::string(kRuntimeDir).c_str()); },
       "cannot listen on the internal leg: bind " + internal + ": no such file or directory"},
  };
  for (auto& c : cases) {
    ::mkdir(std::string(kRuntimeDir).c_str(), 0755);
    ::unlink(internal.c_str());
    if (c.prepare) c.prepare();
    DirectLaunch launch;
    launch.fd3 = unixListener.get();
    if (c.launch) c.launch(launch);
    GateProcess gate = GateProcess::direct(launch, false);
    EXPECT_TRUE(exitedWith1(gate.waitExit())) << c.name;
    std::string message = c.message;
    if (auto at = message.find("{pid}"); at != std::string::npos)
      message.replace(at, 5, std::to_string(gate.pid()));
    EXPECT_EQ(gate.stderrText(), "zorv-config-gate: " + message + "\n") << c.name;
  }
}

TEST(GateStartup, InternalLegBoundWithTheUmaskMode) {
  ::umask(027);
  GateProcess gate = GateProcess::activated();
  gate.activate();
  struct stat st {};
  ASSERT_EQ(::stat(std::string(kInternalSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(GateStartup, ActivatedGateRefusesAHostPeer) {
  GateProcess gate = GateProcess::activated();
  gate.activate();
  std::string want = "no identity attested (refused): peer pid " + std::to_string(gate.triggerPid()) +
                     " uid 0 is not a container process; host tools invoke the CLI directly";
  EXPECT_TRUE(gate.waitForLog(want)) << gate.stderrText();
  EXPECT_TRUE(gate.running());
}

// A consumer whose engine never answers holds up neither the accepting of others nor their
// judgement.
TEST(GateStartup, SlowAttestationHoldsUpNoOne) {
  EngineStandin engine;
  std::string slow = containerId(1), quick = containerId(2);
  engine.setReply(slow, {"", Reply::Then::hold});
  GateProcess gate = GateProcess::activated();
  gate.activate();
  Peer waiting(inContainer(slow)), host;
  common::UniqueFd a = waiting.connect(gate.socketPath());
  ASSERT_TRUE(engine.waitForCalls(slow, 1));
  common::UniqueFd b = host.connect(gate.socketPath());
  EXPECT_TRUE(gate.waitForLog(fmt::format("peer pid {} uid 0 is not a container", host.pid())));
  EXPECT_TRUE(expectClosed(b.get()));
  Peer other(inContainer(quick));
  common::UniqueFd c = other.connect(gate.socketPath());
  EXPECT_TRUE(gate.waitForLog("engine inspect returned 404 for " + quick.substr(0, 12)));
}

// After start-up and with connections held, the gate holds its two listeners, the held
// connections and its event loop's own descriptors, every one but 0-2 close-on-exec.
TEST(GateStartup, HoldsOnlyCloseOnExecDescriptors) {
  EngineStandin engine;
  GateProcess gate = GateProcess::activated();
  gate.activate();
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<common::UniqueFd> held;
  for (unsigned i = 0; i < 3; ++i) {
    std::string id = containerId(10 + i);
    engine.setAnnotation(id, "se.zorv.config-id", "consumer-" + std::to_string(i));
    peers.push_back(std::make_unique<Peer>(inContainer(id)));
    held.push_back(peers.back()->connect(gate.socketPath()));
    ASSERT_TRUE(engine.waitForCalls(id, 1));
  }
  // Refused peers are closed: their descriptors go.
  Peer host;
  common::UniqueFd refused = host.connect(gate.socketPath());
  ASSERT_TRUE(expectClosed(refused.get()));
  common::UniqueFd internal = host.connect(std::string(kInternalSocket));
  ASSERT_TRUE(internal);

  // The engine connections end after their answers; wait until the gate has let go of them.
  std::vector<FdInfo> fds;
  for (int tries = 0; tries < 500; ++tries) {
    fds = gate.openFds();
    int sockets = 0;
    for (auto& f : fds) sockets += f.target.starts_with("socket:");
    if (engine.openConnections() == 0 && sockets <= 2 + 3 + 1) break;
    usleep(10'000);
  }
  int sockets = 0;
  for (auto& f : fds) {
    if (f.fd <= 2) continue;
    EXPECT_TRUE(f.cloexec) << f.fd << " " << f.target;
    if (f.target.starts_with("socket:")) {
      ++sockets;
    } else {
      // Only the event loop's own kinds and the tool workers' /dev/null, which keeps their
      // children's descriptor numbers; no pidfd, no file left open.
      EXPECT_TRUE(f.target == "anon_inode:[eventpoll]" || f.target == "anon_inode:[eventfd]" ||
                  f.target == "anon_inode:[timerfd]" || f.target == "/dev/null")
          << f.fd << " " << f.target;
    }
  }
  // Two listeners, three admitted consumers held, and at most the internal-leg connection.
  EXPECT_GE(sockets, 5);
  EXPECT_LE(sockets, 6);
  for (int fd : {0, 1, 2}) {
    EXPECT_TRUE(std::any_of(fds.begin(), fds.end(), [&](const FdInfo& f) { return f.fd == fd; }));
  }
}

// Running out of descriptors at accept is fatal on either socket.
TEST(GateStartup, AcceptFailureIsFatal) {
  for (std::string loop : {"gate socket", "internal leg"}) {
    GateProcess gate = GateProcess::activated();
    gate.activate();
    // The lowest free descriptor number becomes the limit: the next accept has no number left.
    std::vector<FdInfo> fds = gate.openFds();
    int lowest = 0;
    while (std::any_of(fds.begin(), fds.end(), [&](const FdInfo& f) { return f.fd == lowest; }))
      ++lowest;
    rlimit lim{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ASSERT_EQ(::prlimit(gate.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    Peer host;
    common::UniqueFd c = host.connect(loop == "gate socket" ? gate.socketPath()
                                                            : std::string(kInternalSocket));
    EXPECT_TRUE(exitedWith1(gate.waitExit())) << loop;
    // The exit can be seen before the last line has come through the stderr pipe.
    gate.waitForLog(loop + ": cannot accept a connection: ");
    std::vector<std::string> lines = gate.gateLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), loop + ": cannot accept a connection: too many open files");
    ::unlink(std::string(kInternalSocket).c_str());
  }
}

}  // namespace
