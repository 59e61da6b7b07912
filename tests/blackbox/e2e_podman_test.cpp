// A real Podman on this host, the shim as its runtime and the real gate asking Podman's API
// service: a consumer in an annotated container is attested and served, its live stream gets
// what the host pushes, `podman exec` processes are served too, and processes that only name
// the container from a cgroup of their own, conmon's among them, are refused. Skipped, with
// Podman's own last word, where it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tests/kit/gate_beside_engine.hpp"
#include "tests/kit/podman.hpp"
#include "tests/kit/runc.hpp"

namespace kit {
namespace {

std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  std::string found = "<absent>";
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) found = e.substr(name.size() + 1);
  return found;
}

class GateWithPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolationProblem(), "");
    tmp_ = caseDir();
    out_ = tmp_ + "/out";
    ::mkdir(out_.c_str(), 0777);
    makeBusyboxRootfs(tmp_ + "/rootfs");
    std::string why = podman_.start(tmp_ + "/podman");
    if (!why.empty()) GTEST_SKIP() << "Podman cannot run on this machine: " << why;
    image_ = podman_.importRootfs(tmp_ + "/rootfs", "localhost/zorv-e2e/busybox:1");
    gate_.emplace(tmp_);
  }

  // A container run by Podman with the shim as its runtime, the gate's socket directory at
  // /gate, the probe at /probe and the test's output directory at /out.
  std::string runContainer(const std::vector<std::string>& options, const std::string& command) {
    std::vector<std::string> args{"--runtime", shimBinary(), "-v", gate_->socketDir() + ":/gate",
                                  "-v", probeBin() + ":/probe:ro", "-v", out_ + ":/out"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {image_, "sh", "-c", command});
    return podman_.runDetached(args);
  }

  std::vector<std::string> outLines(const std::string& name, std::size_t atLeast) {
    std::string path = out_ + "/" + name;
    waitUntil([&] { return lines(readFile(path)).size() >= atLeast; }, 20s);
    return lines(readFile(path));
  }

  // A host process that joins the pids cgroup at CGROUP (made if missing) and connects to the
  // gate from there: what it saw.
  std::string probeFromCgroup(const std::string& cgroup) {
    std::string dir = "/sys/fs/cgroup/pids" + cgroup;
    EXPECT_EQ(run({"/bin/mkdir", "-p", dir}).exitCode, 0);
    auto peer = run({"/bin/sh", "-c",
                     "echo $$ > " + dir + "/cgroup.procs && exec " + probeBin() + " " +
                         gate_->socketPath()},
                    40s);
    EXPECT_TRUE(peer.ok()) << peer.describe();
    return peer.out;
  }

  std::string tmp_, out_, image_;
  podmanRig podman_;
  std::optional<gateBesideEngine> gate_;
};

TEST_F(GateWithPodman, ConsumerIsServedThroughPodmansApiAndGetsWhatTheHostPushes) {
  // The container's main process is the shell; the consumer is a process of the container
  // beside it, checked against the State.Pid Podman reports.
  std::string id = runContainer(
      {"--annotation", "se.zorv.config-id=web"},
      "env > /out/init.env; /probe /gate/gate.sock '" + gateBesideEngine::getRequest("1") +
          "' 2 > /out/consumer.out; exec sleep 120");
  ASSERT_EQ(id.size(), 64u) << id;

  // Injected at create by the shim, from the lookup of the container's identity.
  auto env = outLines("init.env", 1);
  EXPECT_EQ(envValue(env, "ZORV_ID"), "web");
  EXPECT_EQ(envValue(env, "ZORV_A"), "1");

  auto seen = outLines("consumer.out", 2);
  ASSERT_GE(seen.size(), 2u) << "gate log:\n" << gate_->log() << podman_.log();
  EXPECT_EQ(seen[0], "connected");
  EXPECT_EQ(seen[1], gateBesideEngine::getReply("1", "web")) << gate_->log();

  // The host pushes to the identity: the consumer's live stream takes it.
  ASSERT_TRUE(gate_->waitForStreams("web", 1)) << gate_->log();
  seen = outLines("consumer.out", 3);
  ASSERT_EQ(seen.size(), 3u) << gate_->log();
  EXPECT_TRUE(seen[2].starts_with(R"({"request":"set","fields":{"pushed":true},"id":"push-)"))
      << seen[2];

  // A process `podman exec` starts is served as well, and sees the replayed values.
  auto exec = podman_.podman({"exec", id, "/probe", "/gate/gate.sock",
                              gateBesideEngine::getRequest("2"), "1"});
  ASSERT_TRUE(exec.ok()) << exec.describe() << "\n" << gate_->log();
  EXPECT_EQ(exec.out, "connected\n" + gateBesideEngine::getReply("2", "web") + "\n");
  auto execEnv = podman_.podman({"exec", id, "env"});
  ASSERT_TRUE(execEnv.ok()) << execEnv.describe();
  EXPECT_EQ(envValue(lines(execEnv.out), "ZORV_A"), "1") << execEnv.out;

  EXPECT_EQ(gate_->log().find("no identity attested"), std::string::npos) << gate_->log();
}

TEST_F(GateWithPodman, ProcessesThatOnlyNameTheContainerAreRefused) {
  std::string id = runContainer({"--annotation", "se.zorv.config-id=web"}, "exec sleep 120");
  ASSERT_EQ(id.size(), 64u) << id;
  const std::string shortId = id.substr(0, 12);
  pid_t mainPid = podman_.mainPid(id);
  ASSERT_GT(mainPid, 0);

  // A cgroup of the host's making, named after the container.
  EXPECT_EQ(probeFromCgroup(podman_.cgroupParent() + "-forged/libpod-" + id), "connected\nclosed\n");
  EXPECT_TRUE(gate_->waitForLog("uid 0 is not inside podman container " + shortId +
                                ": its cgroup is not that of the container's process " +
                                std::to_string(mainPid) + "; refused\n"))
      << gate_->log();

  // conmon's own cgroup, beside the container's.
  auto conmon = podman_.podman({"inspect", "--format", "{{.State.ConmonPid}}", id});
  ASSERT_TRUE(conmon.ok()) << conmon.describe();
  std::string conmonCgroup;
  for (const auto& l : lines(readFile("/proc/" + lines(conmon.out).at(0) + "/cgroup")))
    if (l.find(":pids:") != std::string::npos) conmonCgroup = l.substr(l.find(":pids:") + 6);
  ASSERT_NE(conmonCgroup, "");
  EXPECT_EQ(probeFromCgroup(conmonCgroup), "connected\nclosed\n");
  EXPECT_TRUE(gate_->waitForLog("is not a container process; host tools invoke the CLI directly"))
      << gate_->log();

  // A container without the annotation is asked about and has nothing to show.
  std::string bare = runContainer({}, "/probe /gate/gate.sock > /out/bare.out; exec sleep 120");
  EXPECT_TRUE(gate_->waitForLog("no identity attested (failed): podman container " +
                                bare.substr(0, 12) + " carries no se.zorv.config-id annotation\n"))
      << gate_->log();
  EXPECT_EQ(outLines("bare.out", 2), (std::vector<std::string>{"connected", "closed"}));
}

}  // namespace
}  // namespace kit
