// Peers in real cgroups judged by the real gate, with the engine stand-in on its fixed socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/gate_process.hpp"
#include "tests/kit/peer.hpp"

using namespace kit;

namespace {

constexpr const char* kKey = "se.zorv.config-id";

class GateAttest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_.emplace(gateProcess::activated());
    gate_->activate();
  }
  // Lines about one peer pid.
  std::vector<std::string> linesAbout(pid_t pid) const {
    std::vector<std::string> out;
    for (auto& l : gate_->gateLines())
      if (l.find(fmt::format("peer pid {} ", pid)) != std::string::npos) out.push_back(l);
    return out;
  }

  std::optional<engineStandin> engine_{std::in_place};
  std::optional<gateProcess> gate_;
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(GateAttest, Consumers) {
  struct testCase {
    const char* name;
    std::function<peerOptions(const std::string& id)> where;
    std::optional<std::string> annotation;  // nullopt: the container has none
    std::string refusal;  // empty: admitted; "{pid}" and "{short}" filled in
  } cases[] = {
      {"systemd scope", [](auto& id) { return inContainer(id); }, "alpha", ""},
      {"cgroupfs path", [](auto& id) { return inContainer(id, cgroupForm::cgroupfs); }, "alpha", ""},
      {"inside a longer path", [](auto& id) { return inCgroup("kubepods/docker-" + id + ".scope/x"); },
       "alpha", ""},
      {"non-root in a container", [](auto& id) { return inContainer(id, cgroupForm::systemdScope, 1000); },
       "alpha", ""},
      {"other case of host-cli", [](auto& id) { return inContainer(id); }, "HOST-CLI", ""},
      {"host-cli with a blank", [](auto& id) { return inContainer(id); }, "host-cli ", ""},
      {"host-cli", [](auto& id) { return inContainer(id); }, "host-cli",
       "no identity attested (refused): container {short} claims the host-cli identity; refused"},
      // It would reach the tools' command lines as an option of theirs.
      {"leading dash", [](auto& id) { return inContainer(id); }, "--schema-dir=/elsewhere",
       "no identity attested (refused): container {short} claims the identity "
       "\"--schema-dir=/elsewhere\", which begins with \"-\"; refused"},
      {"no annotation", [](auto& id) { return inContainer(id); }, std::nullopt,
       "no identity attested (failed): engine inspect returned 404 for {short}"},
      {"empty annotation", [](auto& id) { return inContainer(id); }, "",
       "no identity attested (failed): container {short} carries no se.zorv.config-id annotation"},
      {"upper-case id", [](auto& id) { return inCgroup("docker-" + upper(id) + ".scope"); }, "alpha",
       "no identity attested (refused): peer pid {pid} uid 0 is not a container process; host "
       "tools invoke the CLI directly"},
      {"short id", [](auto& id) { return inCgroup("docker/" + id.substr(0, 63)); }, "alpha",
       "no identity attested (refused): peer pid {pid} uid 0 is not a container process; host "
       "tools invoke the CLI directly"},
      {"root on the host", [](auto&) { return onHost(); }, "alpha",
       "no identity attested (refused): peer pid {pid} uid 0 is not a container process; host "
       "tools invoke the CLI directly"},
      {"user on the host", [](auto&) { return onHost(1000); }, "alpha",
       "no identity attested (refused): peer pid {pid} uid 1000 is not a container process; "
       "host tools invoke the CLI directly"},
  };
  unsigned n = 100;
  for (auto& c : cases) {
    std::string id = containerId(n++);
    if (c.annotation && !c.annotation->empty()) engine_->setAnnotation(id, kKey, *c.annotation);
    if (c.annotation && c.annotation->empty()) engine_->setAnnotation(id, "other", "x");
    peerProcess peer(c.where(id));
    // Each peer is its container's main process.
    engine_->setMainPid(id, peer.pid());
    common::uniqueFd conn = peer.connect(gate_->socketPath());
    ASSERT_TRUE(conn) << c.name;
    if (c.refusal.empty()) {
      ASSERT_TRUE(engine_->waitForCalls(id, 1)) << c.name;
      EXPECT_FALSE(expectClosed(conn.get(), 300ms)) << c.name << ": an admitted peer is held";
      EXPECT_EQ(linesAbout(peer.pid()), std::vector<std::string>{}) << c.name;
      continue;
    }
    std::string want = c.refusal;
    for (auto [key, value] : {std::pair{"{pid}", std::to_string(peer.pid())},
                              std::pair{"{short}", id.substr(0, 12)}})
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, strlen(key), value);
    EXPECT_TRUE(expectClosed(conn.get())) << c.name << ": a refused peer gets no byte";
    EXPECT_TRUE(gate_->waitForLog(want)) << c.name << "\n" << gate_->stderrText();
  }
  EXPECT_EQ(engine_->connections(), 10) << "one engine call per container peer, none for others";
}

// A cgroup's name proves nothing: any host user with a delegated subtree can name one after a
// container. Only a peer in the cgroup of the process the engine runs as the container, or
// below it, is inside.
TEST_F(GateAttest, OnlyPeersInsideTheContainersOwnCgroupAreAdmitted) {
  const std::string id = containerId(400), moved = containerId(401), stopped = containerId(402),
                    vanished = containerId(403);
  for (auto& c : {id, moved, stopped, vanished}) engine_->setAnnotation(c, kKey, "victim");
  peerProcess main(inContainer(id));
  engine_->setMainPid(id, main.pid());
  // A container whose main process moved into a sub-cgroup of its own cgroup.
  peerProcess movedRoot(inContainer(moved));
  peerProcess movedMain(inCgroupOf(movedRoot, "init"));
  engine_->setMainPid(moved, movedMain.pid());
  peerProcess stoppedPeer(inContainer(stopped));
  engine_->setMainPid(stopped, 0);
  peerProcess vanishedPeer(inContainer(vanished));
  {
    peerProcess gone;
    gone.exit();
    engine_->setMainPid(vanished, gone.pid());
  }

  struct testCase {
    const char* name;
    std::function<peerOptions()> where;  // empty: the peer given
    peerProcess* peer;
    std::string refusal;  // empty: admitted; {pid}, {uid} filled in
  };
  const std::string notInside = "no identity attested (refused): peer pid {pid} uid 1000 is not "
                                "inside container " + id.substr(0, 12) +
                                ": its cgroup is not that of the container's process " +
                                std::to_string(main.pid()) + "; refused";
  std::vector<testCase> cases = {
      {"the main process", {}, &main, ""},
      {"another process in its cgroup", [&] { return inCgroupOf(main, "", 1000); }, nullptr, ""},
      {"a process in a sub-cgroup", [&] { return inCgroupOf(main, "app/worker", 1000); }, nullptr, ""},
      {"the cgroup above a main process that moved", {}, &movedRoot, ""},
      {"a user's delegated scope named after it",
       [&] {
         return inCgroup("user.slice/user-1000.slice/user@1000.service/app.slice/docker-" + id +
                             ".scope",
                         1000);
       },
       nullptr, notInside},
      {"a scope whose name ends in its name", [&] { return inCgroup("evil/notdocker-" + id + ".scope", 1000); },
       nullptr, notInside},
      {"a directory of its id under another name",
       [&] { return inCgroup("system.slice/mydocker/" + id, 1000); }, nullptr, notInside},
      {"a container that is not running", {}, &stoppedPeer,
       "no identity attested (refused): peer pid {pid} uid 0 names container " +
           stopped.substr(0, 12) + ", which is not running; refused"},
      {"a main process that is gone", {}, &vanishedPeer,
       "no identity attested (failed): cannot read cgroup of container " + vanished.substr(0, 12) +
           " process "},
  };
  for (auto& c : cases) {
    std::optional<peerProcess> own;
    if (c.where) own.emplace(c.where());
    peerProcess& peer = c.peer ? *c.peer : *own;
    common::uniqueFd conn = peer.connect(gate_->socketPath());
    ASSERT_TRUE(conn) << c.name;
    if (c.refusal.empty()) {
      EXPECT_FALSE(expectClosed(conn.get(), 300ms)) << c.name << ": an admitted peer is held\n"
                                                   << gate_->stderrText();
      EXPECT_EQ(linesAbout(peer.pid()), std::vector<std::string>{}) << c.name;
      continue;
    }
    std::string want = c.refusal;
    if (auto at = want.find("{pid}"); at != std::string::npos)
      want.replace(at, 5, std::to_string(peer.pid()));
    EXPECT_TRUE(expectClosed(conn.get())) << c.name << ": a refused peer gets no byte";
    EXPECT_TRUE(gate_->waitForLog(want)) << c.name << "\n" << gate_->stderrText();
  }
}

// A peer whose exit is under way reads as "/" on a cgroup v1 hierarchy before its pidfd says
// it has ended: that is no proof of being on the host, and the peer fails as exited.
TEST_F(GateAttest, PeerWhoseExitIsUnderWayFailsAsExited) {
  const std::string id = containerId(600);
  engine_->setAnnotation(id, kKey, "alpha");
  peerProcess main(inContainer(id));
  engine_->setMainPid(id, main.pid());
  const std::string socket = gate_->socketPath();
  gate_->pause();
  launchSpec spec;
  spec.argv = {GBB_EXITING_PEER, socket};
  spec.joinCgroup = main.cgroupDir();
  child exiting = launch(spec);
  const pid_t child = exiting.pid();
  // The leader is a zombie once its thread has ended; the process lives on in the other.
  bool leaderEnded = false;
  for (int i = 0; i < 500 && !leaderEnded; ++i) {
    std::string stat = readFile(fmt::format("/proc/{}/stat", child));
    auto close = stat.rfind(')');
    leaderEnded = close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0 &&
                  readFile(fmt::format("/proc/{}/cgroup", child)).find(id) == std::string::npos;
    if (!leaderEnded) usleep(10'000);
  }
  gate_->resume();
  EXPECT_TRUE(leaderEnded);
  EXPECT_TRUE(gate_->waitForLog(fmt::format("no identity attested (failed): cannot read cgroup of "
                                            "peer pid {}: process exited",
                                            child)))
      << gate_->stderrText();
  exiting.killAndReap();
}

// An engine that cannot take another connection is named as such, not as a transport fault.
TEST_F(GateAttest, EngineWithAFullBacklog) {
  engine_.reset();
  const std::string id = containerId(500);
  // Backlog 0 holds one connection that is never accepted; the next one finds it full.
  common::uniqueFd engine(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, std::string(kEngineSocket).c_str());
  ::unlink(addr.sun_path);
  ASSERT_EQ(::bind(engine.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(engine.get(), 0), 0);
  common::uniqueFd filler = connectUnix(std::string(kEngineSocket));
  ASSERT_TRUE(filler);
  peerProcess peer(inContainer(id));
  common::uniqueFd conn = peer.connect(gate_->socketPath());
  EXPECT_TRUE(gate_->waitForLog("no identity attested (failed): engine inspect failed for " +
                                id.substr(0, 12) + ": dial unix /var/run/docker.sock: the engine "
                                "did not accept the connection (its backlog is full)"))
      << gate_->stderrText();
  EXPECT_TRUE(expectClosed(conn.get()));
}

TEST_F(GateAttest, HostTools) {
  const std::string id = containerId(200);
  ::chmod(std::string(kInternalSocket).c_str(), 0777);
  struct testCase {
    peerOptions where;
    std::string refusal;
  } cases[] = {
      {onHost(), ""},
      {inContainer(id), "peer pid {pid} runs in container " + id.substr(0, 12) +
                            "; the tool runs on the host"},
      {onHost(1000), "peer pid {pid} uid 1000 is not root"},
      {inContainer(id, cgroupForm::cgroupfs, 1000), "peer pid {pid} uid 1000 is not root"},
  };
  for (auto& c : cases) {
    peerProcess peer(c.where);
    common::uniqueFd conn = peer.connect(std::string(kInternalSocket));
    ASSERT_TRUE(conn);
    std::string want = c.refusal;
    if (auto at = want.find("{pid}"); at != std::string::npos)
      want.replace(at, 5, std::to_string(peer.pid()));
    if (want.empty()) {
      // An admitted tool's line is read: the gate answers it or ends the connection over it,
      // in either case after the peer check would have been logged.
      writeAll(conn.get(), "{}\n");
      readLine(conn.get());
      EXPECT_EQ(linesAbout(peer.pid()), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(expectClosed(conn.get()));
      EXPECT_TRUE(gate_->waitForLog("internal leg refused a peer: " + want)) << gate_->stderrText();
    }
  }
  EXPECT_EQ(engine_->totalCalls(), 0);
}

// The peer has ended before the gate gets to its connection: its cgroup file is gone.
TEST_F(GateAttest, PeerEndedBeforeAttestation) {
  const std::string id = containerId(300);
  engine_->setAnnotation(id, kKey, "alpha");
  for (bool internal : {false, true}) {
    peerProcess peer(inContainer(id));
    gate_->pause();
    common::uniqueFd conn = peer.connect(internal ? std::string(kInternalSocket) : gate_->socketPath());
    ASSERT_TRUE(conn);
    peer.exit();
    gate_->resume();
    std::string want = fmt::format("{}cannot read cgroup of peer pid {}: ",
                                   internal ? "internal leg refused a peer: "
                                            : "no identity attested (failed): ",
                                   peer.pid());
    EXPECT_TRUE(gate_->waitForLog(want)) << gate_->stderrText();
    EXPECT_TRUE(expectClosed(conn.get()));
  }
  EXPECT_EQ(engine_->totalCalls(), 0);
}

}  // namespace
