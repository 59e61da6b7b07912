// Peers in real cgroups judged by the real gate, with the engine stand-in on its fixed socket.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/helpers/testkit.hpp"

using namespace testkit;

namespace {

constexpr const char* kKey = "se.zorv.config-id";

class GateAttest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_.emplace(GateProcess::activated());
    gate_->activate();
  }
  // Lines about one peer pid.
  std::vector<std::string> linesAbout(pid_t pid) const {
    std::vector<std::string> out;
    for (auto& l : gate_->gateLines())
      if (l.find(fmt::format("peer pid {} ", pid)) != std::string::npos) out.push_back(l);
    return out;
  }

  EngineStandin engine_;
  std::optional<GateProcess> gate_;
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(GateAttest, Consumers) {
  struct Case {
    const char* name;
    std::function<PeerOptions(const std::string& id)> where;
    std::optional<std::string> annotation;  // nullopt: the container has none
    std::string refusal;  // empty: admitted; "{pid}" and "{short}" filled in
  } cases[] = {
      {"systemd scope", [](auto& id) { return inContainer(id); }, "alpha", ""},
      {"cgroupfs path", [](auto& id) { return inContainer(id, CgroupForm::cgroupfs); }, "alpha", ""},
      {"inside a longer path", [](auto& id) { return inCgroup("kubepods/docker-" + id + ".scope/x"); },
       "alpha", ""},
      {"non-root in a container", [](auto& id) { return inContainer(id, CgroupForm::systemdScope, 1000); },
       "alpha", ""},
      {"other case of host-cli", [](auto& id) { return inContainer(id); }, "HOST-CLI", ""},
      {"host-cli with a blank", [](auto& id) { return inContainer(id); }, "host-cli ", ""},
      {"host-cli", [](auto& id) { return inContainer(id); }, "host-cli",
       "no identity attested (refused): container {short} claims the host-cli identity; refused"},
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
    if (c.annotation && !c.annotation->empty()) engine_.setAnnotation(id, kKey, *c.annotation);
    if (c.annotation && c.annotation->empty()) engine_.setAnnotation(id, "other", "x");
    Peer peer(c.where(id));
    common::UniqueFd conn = peer.connect(gate_->socketPath());
    ASSERT_TRUE(conn) << c.name;
    if (c.refusal.empty()) {
      ASSERT_TRUE(engine_.waitForCalls(id, 1)) << c.name;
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
  EXPECT_EQ(engine_.connections(), 9) << "one engine call per container peer, none for others";
}

TEST_F(GateAttest, HostTools) {
  const std::string id = containerId(200);
  ::chmod(std::string(kInternalSocket).c_str(), 0777);
  struct Case {
    PeerOptions where;
    std::string refusal;
  } cases[] = {
      {onHost(), ""},
      {inContainer(id), "peer pid {pid} runs in container " + id.substr(0, 12) +
                            "; the tool runs on the host"},
      {onHost(1000), "peer pid {pid} uid 1000 is not root"},
      {inContainer(id, CgroupForm::cgroupfs, 1000), "peer pid {pid} uid 1000 is not root"},
  };
  for (auto& c : cases) {
    Peer peer(c.where);
    common::UniqueFd conn = peer.connect(std::string(kInternalSocket));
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
  EXPECT_EQ(engine_.totalCalls(), 0);
}

// The peer has ended before the gate gets to its connection: its cgroup file is gone.
TEST_F(GateAttest, PeerEndedBeforeAttestation) {
  const std::string id = containerId(300);
  engine_.setAnnotation(id, kKey, "alpha");
  for (bool internal : {false, true}) {
    Peer peer(inContainer(id));
    gate_->pause();
    common::UniqueFd conn = peer.connect(internal ? std::string(kInternalSocket) : gate_->socketPath());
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
  EXPECT_EQ(engine_.totalCalls(), 0);
}

}  // namespace
