// Start-up of the real gate binary: activation, its refusals, the internal leg, the accept
// loops and the descriptors the gate holds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/gate_process.hpp"
#include "tests/kit/peer.hpp"

using namespace kit;

namespace {

const std::string kListenerPrefix = "no listening socket (run via zorv-config-gate.socket): ";

bool exitedWith1(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
}

TEST(GateStartup, WithoutActivationExitsWithOneLine) {
  directLaunch none;
  none.listenPid.reset();
  none.listenFds.reset();
  none.listenFdNames.reset();
  gateProcess gate = gateProcess::direct(none);
  EXPECT_TRUE(exitedWith1(gate.waitExit()));
  EXPECT_EQ(gate.stderrText(), "zorv-config-gate: " + kListenerPrefix +
                                   "LISTEN_PID=\"\" is not this process\n");
}

TEST(GateStartup, RefusesWhatIsNotItsActivation) {
  const std::string tmp = testTmp();
  common::uniqueFd unixListener = listenUnix(tmp + "/gate.sock");
  common::uniqueFd tcpListener = listenTcpLoopback();
  replaceFile(tmp + "/plain", "x");
  common::uniqueFd regular(::open((tmp + "/plain").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string internal(kInternalSocket);

  struct testCase {
    const char* name;
    std::function<void(directLaunch&)> launch;
    std::function<void()> prepare;  // the runtime directory exists and is empty before it
    std::string message;            // "{pid}" stands for the gate's pid
  } cases[] = {
      {"leading zero", [](directLaunch& l) { l.listenPid.emplace("0{pid}"); }, {},
       kListenerPrefix + "LISTEN_PID=\"0{pid}\" is not this process"},
      {"sign", [](directLaunch& l) { l.listenPid.emplace("+{pid}"); }, {},
       kListenerPrefix + "LISTEN_PID=\"+{pid}\" is not this process"},
      {"blanks", [](directLaunch& l) { l.listenPid.emplace(" {pid} "); }, {},
       kListenerPrefix + "LISTEN_PID=\" {pid} \" is not this process"},
      {"another pid", [](directLaunch& l) { l.listenPid.emplace("1"); }, {},
       kListenerPrefix + "LISTEN_PID=\"1\" is not this process"},
      {"two descriptors", [](directLaunch& l) { l.listenFds.emplace("2"); }, {},
       kListenerPrefix + "LISTEN_FDS=\"2\", want exactly one listening socket"},
      {"leading zero count", [](directLaunch& l) { l.listenFds.emplace("01"); }, {},
       kListenerPrefix + "LISTEN_FDS=\"01\", want exactly one listening socket"},
      {"blank count", [](directLaunch& l) { l.listenFds.emplace(" 1"); }, {},
       kListenerPrefix + "LISTEN_FDS=\" 1\", want exactly one listening socket"},
      {"no count", [](directLaunch& l) { l.listenFds.reset(); }, {},
       kListenerPrefix + "LISTEN_FDS=\"\", want exactly one listening socket"},
      {"tcp listener", [&](directLaunch& l) { l.fd3 = tcpListener.get(); }, {},
       kListenerPrefix + "the activated socket is not a unix socket"},
      {"regular file", [&](directLaunch& l) { l.fd3 = regular.get(); }, {},
       kListenerPrefix + "the activated descriptor is not a listening socket: socket operation "
                         "on non-socket"},
      {"closed descriptor", [](directLaunch& l) { l.fd3 = -1; }, {},
       kListenerPrefix + "the activated descriptor is not a listening socket: bad file "
                         "descriptor"},
      {"internal socket present", {}, [&] { replaceFile(internal, ""); },
       "cannot listen on the internal leg: bind " + internal + ": address already in use"},
      {"runtime directory missing", {}, [] { ::rmdir(std::string(kRuntimeDir).c_str()); },
       "cannot listen on the internal leg: bind " + internal + ": no such file or directory"},
  };
  for (auto& c : cases) {
    ::mkdir(std::string(kRuntimeDir).c_str(), 0755);
    ::unlink(internal.c_str());
    if (c.prepare) c.prepare();
    directLaunch launch;
    launch.fd3 = unixListener.get();
    if (c.launch) c.launch(launch);
    gateProcess gate = gateProcess::direct(launch, false);
    EXPECT_TRUE(exitedWith1(gate.waitExit())) << c.name;
    std::string message = c.message;
    if (auto at = message.find("{pid}"); at != std::string::npos)
      message.replace(at, 5, std::to_string(gate.pid()));
    EXPECT_EQ(gate.stderrText(), "zorv-config-gate: " + message + "\n") << c.name;
  }
}

TEST(GateStartup, InternalLegBoundWithTheUmaskMode) {
  ::umask(027);
  gateProcess gate = gateProcess::activated();
  gate.activate();
  struct stat st {};
  ASSERT_EQ(::stat(std::string(kInternalSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(GateStartup, ActivatedGateRefusesAHostPeer) {
  gateProcess gate = gateProcess::activated();
  gate.activate();
  std::string want = "no identity attested (refused): peer pid " + std::to_string(gate.triggerPid()) +
                     " uid 0 is not a container process; host tools invoke the CLI directly";
  EXPECT_TRUE(gate.waitForLog(want)) << gate.stderrText();
  EXPECT_TRUE(gate.running());
}

// A consumer whose engine never answers holds up neither the accepting of others nor their
// judgement.
TEST(GateStartup, SlowAttestationHoldsUpNoOne) {
  engineStandin engine;
  std::string slow = containerId(1), quick = containerId(2);
  engine.setReply(slow, {"", cannedReply::afterReply::hold});
  gateProcess gate = gateProcess::activated();
  gate.activate();
  peerProcess waiting(inContainer(slow)), host;
  common::uniqueFd a = waiting.connect(gate.socketPath());
  ASSERT_TRUE(engine.waitForCalls(slow, 1));
  common::uniqueFd b = host.connect(gate.socketPath());
  EXPECT_TRUE(gate.waitForLog(fmt::format("peer pid {} uid 0 is not a container", host.pid())));
  EXPECT_TRUE(expectClosed(b.get()));
  peerProcess other(inContainer(quick));
  common::uniqueFd c = other.connect(gate.socketPath());
  EXPECT_TRUE(gate.waitForLog("engine inspect returned 404 for " + quick.substr(0, 12)));
}

// After start-up and with connections held, the gate holds its two listeners, the held
// connections and its event loop's own descriptors, every one but 0-2 close-on-exec.
TEST(GateStartup, HoldsOnlyCloseOnExecDescriptors) {
  engineStandin engine;
  gateProcess gate = gateProcess::activated();
  gate.activate();
  std::vector<std::unique_ptr<peerProcess>> peers;
  std::vector<common::uniqueFd> held;
  for (unsigned i = 0; i < 3; ++i) {
    std::string id = containerId(10 + i);
    engine.setAnnotation(id, "se.zorv.config-id", "consumer-" + std::to_string(i));
    peers.push_back(std::make_unique<peerProcess>(inContainer(id)));
    engine.setMainPid(id, peers.back()->pid());
    held.push_back(peers.back()->connect(gate.socketPath()));
    ASSERT_TRUE(engine.waitForCalls(id, 1));
  }
  // Refused peers are closed: their descriptors go.
  peerProcess host;
  common::uniqueFd refused = host.connect(gate.socketPath());
  ASSERT_TRUE(expectClosed(refused.get()));
  common::uniqueFd internal = host.connect(std::string(kInternalSocket));
  ASSERT_TRUE(internal);

  // The engine connections end after their answers; wait until the gate has let go of them.
  std::vector<fdInfo> fds;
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
      // Only the event loops' own kinds (a signalfd each for the idle streams out of the
      // reactor) and the tool workers' /dev/null placeholders for their children's standard
      // streams; no pidfd, no file left open.
      EXPECT_TRUE(f.target == "anon_inode:[eventpoll]" || f.target == "anon_inode:[eventfd]" ||
                  f.target == "anon_inode:[timerfd]" || f.target == "anon_inode:[signalfd]" ||
                  f.target == "/dev/null")
          << f.fd << " " << f.target;
    }
  }
  // Two listeners, three admitted consumers held, and at most the internal-leg connection.
  EXPECT_GE(sockets, 5);
  EXPECT_LE(sockets, 6);
  for (int fd : {0, 1, 2}) {
    EXPECT_TRUE(std::any_of(fds.begin(), fds.end(), [&](const fdInfo& f) { return f.fd == fd; }));
  }
}

// Running out of descriptors at accept ends neither loop: each says so, at most once a second,
// keeps the connection waiting in its backlog and takes it once descriptors are free again.
TEST(GateStartup, AcceptOutlivesRunningOutOfDescriptors) {
  for (std::string loop : {"gate socket", "internal leg"}) {
    gateProcess gate = gateProcess::activated();
    gate.activate();
    // The lowest free descriptor number becomes the limit: the next accept has no number left.
    std::vector<fdInfo> fds = gate.openFds();
    int lowest = 0;
    while (std::any_of(fds.begin(), fds.end(), [&](const fdInfo& f) { return f.fd == lowest; }))
      ++lowest;
    rlimit low{static_cast<rlim_t>(lowest), static_cast<rlim_t>(20000)};
    ASSERT_EQ(::prlimit(gate.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    peerProcess host;
    common::uniqueFd c = host.connect(loop == "gate socket" ? gate.socketPath()
                                                            : std::string(kInternalSocket));
    // The internal leg counts what the gate holds and waits before it would take a descriptor
    // of the tools' reserve; the gate socket meets the full table itself.
    const std::string shortage =
        loop == "gate socket"
            ? loop + ": cannot accept a connection: too many open files; waiting before the next accept"
            : loop + ": waiting before the next accept: the last 256 descriptors are kept for tool runs";
    // A descriptor the gate lets go of meanwhile (its own transient ones) can give the accept a
    // number after all; then the reserve refuses the peer by a line naming it instead.
    const std::string reserveRefusal =
        fmt::format("{}: refusing a connection: the last 256 descriptors are kept for tool runs and "
                    "64 for the internal leg (peer pid {})",
                    loop, host.pid());
    bool refused = false;
    EXPECT_TRUE(waitUntil([&] {
      std::string log = gate.stderrText();
      refused = loop == "gate socket" && log.find(reserveRefusal) != std::string::npos;
      return refused || log.find(shortage) != std::string::npos;
    }, std::chrono::seconds(10))) << gate.stderrText();
    usleep(1'500'000);  // long enough for the pauses to grow and the line to come again
    EXPECT_TRUE(gate.running()) << loop;
    rlimit restored{20000, 20000};
    ASSERT_EQ(::prlimit(gate.pid(), RLIMIT_NOFILE, &restored, nullptr), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refused) {
      EXPECT_TRUE(expectClosed(c.get()));
    } else if (loop == "gate socket") {
      // The waiting host peer is taken and judged.
      EXPECT_TRUE(gate.waitForLog(fmt::format("no identity attested (refused): peer pid {} uid 0",
                                              host.pid())))
          << gate.stderrText();
      EXPECT_TRUE(expectClosed(c.get()));
    } else {
      ASSERT_TRUE(writeAll(c.get(), R"({"deliver":"nobody","payload":{}})" "\n"));
      EXPECT_EQ(readLine(c.get()).text, R"({"written":0})") << gate.stderrText();
    }
    std::size_t lines = 0;
    for (const auto& l : gate.gateLines()) lines += l == shortage;
    EXPECT_GE(lines + (refused ? 1 : 0), 1u);
    EXPECT_LE(static_cast<double>(lines), seconds + 1) << "one line a second at most";
    ::unlink(std::string(kInternalSocket).c_str());
  }
}

}  // namespace
