// A real containerd on this host, with the shim as its runc binary (`ctr run --runc-binary`,
// the task shim's BinaryName): the annotation ctr writes into the bundle drives injection at
// create and replay at every `ctr task exec`, an unannotated container passes through byte
// for byte, a refused lookup reaches the user of ctr, and the rest of the lifecycle reaches
// runc unchanged. Through the CRI plugin, as the kubelet drives it, a pod annotation on the
// allow-list of a runtime entry reaches the shim the same way, and the real gate, asking
// containerd's API, serves the pod's container and not its sandbox. Skipped, with
// containerd's own last word, where it cannot start.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "tests/kit/containerd.hpp"
#include "tests/kit/gate_beside_engine.hpp"
#include "tests/kit/runc.hpp"

namespace kit {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The value of NAME in `env` output, or "<absent>"; the last entry counts, as for getenv.
std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  std::string found = "<absent>";
  for (const auto& e : env) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) found = e.substr(name.size() + 1);
  }
  return found;
}

const std::set<std::string> kRuntimeCommands{
    "checkpoint", "create", "delete", "events", "exec", "features", "kill", "list", "pause",
    "ps", "restore", "resume", "run", "spec", "start", "state", "update"};

std::string commandOf(const std::vector<std::string>& args) {
  auto cmd = std::find_if(args.begin(), args.end(), [](const std::string& a) { return kRuntimeCommands.count(a) > 0; });
  return cmd == args.end() ? "" : *cmd;
}

struct runtimeCall {
  std::string token;                 // the recording wrapper's pid and a timestamp
  std::vector<std::string> args;     // as the task shim gave them to the runtime
  std::vector<std::string> handedOver;  // as runc got them from the process the shim became
  bool reachedRunc = false;
};

class ContainerdThroughShim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolationProblem(), "");
    tmp_ = caseDir();
    calls_ = tmp_ + "/calls";
    out_ = tmp_ + "/out";
    ::mkdir(calls_.c_str(), 0755);
    ::mkdir(out_.c_str(), 0777);
    // The task shim runs this as its runc binary. It records what the task shim asked for and,
    // at create, the bundle spec exactly as containerd wrote it, then becomes the shim. runc's
    // own record carries its pid: the shim's when the shim replaced itself, another one for
    // the `state` lookups the shim runs as children.
    runtime_ = tmp_ + "/zorv-runtime";
    writeFile(runtime_,
              "#!/bin/sh\n"
              "ZORV_E2E_CALL=\"$$-$(/bin/date +%s%N)\"; export ZORV_E2E_CALL\n"
              "printf '%s\\0' \"$@\" > '" + calls_ + "'/\"$ZORV_E2E_CALL.shim\"\n"
              "[ -f '" + tmp_ + "/runtime.env' ] && . '" + tmp_ + "/runtime.env'\n"
              "prev=; b=; for a in \"$@\"; do [ \"$prev\" = --bundle ] && b=$a; prev=$a; done\n"
              "[ -n \"$b\" ] && cp \"$b/config.json\" '" + calls_ + "'/\"$ZORV_E2E_CALL.config\"\n"
              "exec '" + shimBinary() + "' \"$@\"\n",
              0755);
    installExecutable("/usr/bin/runc",
                      "#!/bin/sh\n"
                      "printf '%s\\0' \"$@\" > '" + calls_ + "'/\"${ZORV_E2E_CALL:-none}.runc.$$\"\n"
                      "exec '" + realRunc() + "' \"$@\"\n");
    installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
    writeFile(tmp_ + "/resolved.json", R"({"ZORV_B":"x=y z","ZORV_A":"1"})");
    makeBusyboxRootfs(tmp_ + "/rootfs");
    std::string why = containerd_.start(tmp_ + "/containerd");
    if (!why.empty()) GTEST_SKIP() << "containerd cannot start on this machine: " << why;
    image_ = containerd_.importImage(tmp_ + "/rootfs", {"PATH=/bin", "ZORV_A=from-image", "KEEP=image"});
  }

  // The resolve tool runs with ENV (the wrapper hands it on through the shim's environment).
  void resolverEnv(const std::vector<std::string>& env) {
    std::string exports;
    for (const auto& e : env) exports += "export '" + e + "'\n";
    writeFile(tmp_ + "/runtime.env", exports);
  }

  // `ctr run -d` through the shim; the main process writes its environment to /out/init.env.
  runOutcome runContainer(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"run", "-d", "--runc-binary", runtime_,
                                  "--mount", "type=bind,src=" + out_ + ",dst=/out,options=rbind:rw"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {image_, id_, "sh", "-c", "env > /out/init.tmp && mv /out/init.tmp /out/init.env; exec sleep 120"});
    return containerd_.ctr(args);
  }

  std::vector<std::string> initEnv() {
    bool written = waitUntil([&] { return exists(out_ + "/init.env"); }, 20s);
    EXPECT_TRUE(written) << "the container's main process never wrote its environment\n"
                         << lastLine(containerd_.log());
    return lines(readFile(out_ + "/init.env"));
  }

  // kill, delete and container delete, each through ctr as a user would.
  void tearDownContainer() {
    auto killed = containerd_.ctr({"task", "kill", "-s", "SIGKILL", id_});
    ASSERT_TRUE(killed.ok()) << killed.describe();
    ASSERT_TRUE(waitUntil([&] { return containerd_.ctr({"task", "ls"}).out.find("STOPPED") != std::string::npos; }, 20s))
        << containerd_.ctr({"task", "ls"}).describe();
    auto deleted = containerd_.ctr({"task", "delete", id_});
    ASSERT_TRUE(deleted.ok()) << deleted.describe();
    auto removed = containerd_.ctr({"container", "delete", id_});
    ASSERT_TRUE(removed.ok()) << removed.describe();
  }

  // Every runtime invocation, in the order they were made.
  std::vector<runtimeCall> calls() {
    std::vector<runtimeCall> out;
    for (const auto& f : listDir(calls_)) {
      if (!endsWith(f, ".shim")) continue;
      runtimeCall c;
      c.token = f.substr(0, f.size() - 5);
      c.args = splitNul(readFile(calls_ + "/" + f));
      std::string handedOver = calls_ + "/" + c.token + ".runc." + c.token.substr(0, c.token.find('-'));
      c.reachedRunc = exists(handedOver);
      c.handedOver = splitNul(readFile(handedOver));
      out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const runtimeCall& a, const runtimeCall& b) {
      return a.token.substr(a.token.find('-')) < b.token.substr(b.token.find('-'));
    });
    return out;
  }

  // The runc runs a call's shim started as its children: the bundle lookups for exec.
  std::vector<std::vector<std::string>> lookupsOf(const runtimeCall& c) {
    std::vector<std::vector<std::string>> out;
    std::string own = c.token + ".runc." + c.token.substr(0, c.token.find('-'));
    for (const auto& f : listDir(calls_)) {
      if (f.rfind(c.token + ".runc.", 0) == 0 && f != own) out.push_back(splitNul(readFile(calls_ + "/" + f)));
    }
    return out;
  }

  // Every command but those named in EDITED reached runc as the task shim gave it.
  void expectHandedOverUnchanged(const std::set<std::string>& edited) {
    std::set<std::string> seen;
    for (const auto& c : calls()) {
      std::string cmd = commandOf(c.args);
      seen.insert(cmd);
      EXPECT_TRUE(c.reachedRunc) << "the shim never became runc for " << joined(c.args);
      if (!edited.count(cmd)) {
        EXPECT_EQ(c.handedOver, c.args) << "arguments changed on the way to runc";
      }
    }
    for (const char* want : {"create", "start", "exec", "kill", "delete"}) {
      EXPECT_TRUE(seen.count(want)) << "no " << want << " went through the shim";
    }
  }

  runtimeCall onlyCall(const std::string& cmd) {
    std::vector<runtimeCall> found;
    for (const auto& c : calls()) {
      if (commandOf(c.args) == cmd) found.push_back(c);
    }
    EXPECT_EQ(found.size(), 1u) << "one " << cmd << " expected";
    return found.empty() ? runtimeCall{} : found.front();
  }

  std::string tmp_, calls_, out_, runtime_, image_;
  std::string id_ = "e2e-" + randomHex(6);
  containerdRig containerd_;
};

TEST_F(ContainerdThroughShim, AnnotatedContainerGetsItsValuesAtCreateAndInEveryExec) {
  resolverEnv({"ZORV_STUB_OUT=" + tmp_ + "/resolved.json", "ZORV_STUB_LOG=" + tmp_ + "/stub.log"});
  auto started = runContainer({"--annotation", "se.zorv.config-id=ctr-app"});
  ASSERT_TRUE(started.ok()) << started.describe() << "\n" << lastLine(containerd_.log());

  auto env = initEnv();
  EXPECT_EQ(envValue(env, "ZORV_A"), "1") << "the resolved value wins over the image's own";
  EXPECT_EQ(envValue(env, "ZORV_B"), "x=y z");
  EXPECT_EQ(envValue(env, "KEEP"), "image");

  // The bundle spec as containerd wrote it and as the shim left it: the environment and the
  // record of injected names changed, nothing else.
  runtimeCall create = onlyCall("create");
  std::string before = readFile(calls_ + "/" + create.token + ".config");
  std::string after = readFile(containerd_.bundleOf(id_) + "/config.json");
  rapidjson::Document b, a;
  b.Parse(before.c_str());
  a.Parse(after.c_str());
  ASSERT_TRUE(b.IsObject() && a.IsObject()) << before << "\n" << after;
  ASSERT_TRUE(b.HasMember("annotations") && b["annotations"].HasMember("se.zorv.config-id")) << before;
  EXPECT_STREQ(b["annotations"]["se.zorv.config-id"].GetString(), "ctr-app");
  ASSERT_TRUE(a["annotations"].HasMember("se.zorv.injected-keys")) << after;
  EXPECT_STREQ(a["annotations"]["se.zorv.injected-keys"].GetString(), "ZORV_A,ZORV_B");
  a["annotations"].RemoveMember("se.zorv.injected-keys");
  a["process"].RemoveMember("env");
  b["process"].RemoveMember("env");
  EXPECT_TRUE(a == b) << "before: " << before << "\nafter: " << after;

  // ctr's exec process carries the image's ZORV_A and no ZORV_B: both come from the replay.
  auto exec = containerd_.ctr({"task", "exec", "--exec-id", "e1", id_, "env"});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  auto execEnv = lines(exec.out);
  EXPECT_EQ(envValue(execEnv, "ZORV_A"), "1") << exec.out;
  EXPECT_EQ(envValue(execEnv, "ZORV_B"), "x=y z") << exec.out;
  EXPECT_EQ(envValue(execEnv, "KEEP"), "image") << exec.out;

  // The exec reached runc with --process on the staged spec, after one `state` lookup under
  // the task shim's root and with none of its other options.
  runtimeCall ex = onlyCall("exec");
  ASSERT_EQ(ex.handedOver.size(), ex.args.size());
  for (std::size_t i = 0; i < ex.args.size(); ++i) {
    if (i > 0 && ex.args[i - 1] == "--process") {
      EXPECT_EQ(ex.handedOver[i].rfind("/proc/self/fd/", 0), 0u) << joined(ex.handedOver);
    } else {
      EXPECT_EQ(ex.handedOver[i], ex.args[i]) << joined(ex.handedOver);
    }
  }
  ASSERT_GE(ex.args.size(), 2u);
  ASSERT_EQ(ex.args[0], "--root") << joined(ex.args);
  EXPECT_EQ(lookupsOf(ex), (std::vector<std::vector<std::string>>{{"--root", ex.args[1], "state", id_}}));

  ASSERT_NO_FATAL_FAILURE(tearDownContainer());
  expectHandedOverUnchanged({"exec"});
  auto stubRuns = lines(readFile(tmp_ + "/stub.log"));
  ASSERT_EQ(stubRuns.size(), 2u) << "one lookup, at create: " << readFile(tmp_ + "/stub.log");
  EXPECT_TRUE(endsWith(stubRuns[0], " --schema-dir /opt/zorv-sdk/schema/modules ctr-app")) << stubRuns[0];
}

TEST_F(ContainerdThroughShim, ContainerWithoutTheAnnotationPassesThroughUntouched) {
  resolverEnv({"ZORV_STUB_LOG=" + tmp_ + "/stub.log"});
  auto started = runContainer({"--annotation", "other.example/key=1"});
  ASSERT_TRUE(started.ok()) << started.describe() << "\n" << lastLine(containerd_.log());
  auto env = initEnv();
  EXPECT_EQ(envValue(env, "ZORV_A"), "from-image");

  runtimeCall create = onlyCall("create");
  std::string asWritten = readFile(calls_ + "/" + create.token + ".config");
  ASSERT_FALSE(asWritten.empty());
  EXPECT_EQ(readFile(containerd_.bundleOf(id_) + "/config.json"), asWritten) << "the bundle spec was rewritten";

  auto exec = containerd_.ctr({"task", "exec", "--exec-id", "e1", id_, "sh", "-c", "echo exec-ok $((6*7))"});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  EXPECT_EQ(exec.out, "exec-ok 42\n");

  ASSERT_NO_FATAL_FAILURE(tearDownContainer());
  expectHandedOverUnchanged({});
  EXPECT_EQ(readFile(tmp_ + "/stub.log"), "") << "nothing to resolve without the annotation";
}

TEST_F(ContainerdThroughShim, RefusedLookupFailsTheCreateAndCtrShowsTheShimsMessage) {
  resolverEnv({"ZORV_STUB_EXIT=6"});
  auto started = runContainer({"--annotation", "se.zorv.config-id=ctr-app"});
  EXPECT_FALSE(started.ok()) << started.describe();
  EXPECT_NE(started.err.find("zorv-oci-shim: cannot resolve this container's configuration: the configuration "
                             "lookup failed (exit status 6); run 'zorv config' on the host to see why"),
            std::string::npos)
      << started.err;
  runtimeCall create = onlyCall("create");
  EXPECT_FALSE(create.reachedRunc) << "runc created the container after a failed lookup";
  EXPECT_FALSE(exists(out_ + "/init.env"));
  // Nothing is left that the user could not remove the ordinary way.
  EXPECT_EQ(containerd_.ctr({"task", "ls", "-q"}).out, "");
  auto removed = containerd_.ctr({"container", "delete", id_});
  EXPECT_TRUE(removed.ok()) << removed.describe();
}

// ---- the kubelet's road: CRI, a runtime handler, a pod annotation --------------------------

class ContainerdCri : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolationProblem(), "");
    if (!run({"/usr/bin/python3", "-c", "import grpc"}).ok()) {
      GTEST_SKIP() << "no gRPC for Python (python3-grpcio) to speak CRI with";
    }
    tmp_ = caseDir();
    out_ = tmp_ + "/out";
    ::mkdir(out_.c_str(), 0777);
    installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
    writeFile(tmp_ + "/resolved.json", R"({"ZORV_B":"x=y z","ZORV_A":"1"})");
    // containerd hands its environment down to the runtime, and the shim to the resolve tool.
    ::setenv("ZORV_STUB_OUT", (tmp_ + "/resolved.json").c_str(), 1);
    ::setenv("ZORV_STUB_LOG", (tmp_ + "/stub.log").c_str(), 1);
    makeBusyboxRootfs(tmp_ + "/rootfs");
    containerdRig::criSetup cri{shimBinary(), "docker.io/zorv-e2e/busybox:1"};
    std::string why = containerd_.start(tmp_ + "/containerd", 30s, &cri);
    if (!why.empty()) GTEST_SKIP() << "containerd cannot start on this machine: " << why;
    image_ = containerd_.importImage(tmp_ + "/rootfs", {"PATH=/bin", "ZORV_A=from-image"}, containerdRig::criNamespace);
    pod_ = R"({"name":"web","uid":"uid-)" + randomHex(8) +
           R"(","annotations":{"se.zorv.config-id":"k8s-app"},"handler":"zorv","cgroupParent":"/)" +
           containerd_.ns() + R"("})";
  }

  runOutcome cri(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ZORV_E2E_CRI_CLIENT, containerd_.socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 90s);
  }

  std::string tmp_, out_, image_, pod_;
  containerdRig containerd_;
};

TEST_F(ContainerdCri, PodAnnotationOnTheAllowListReachesTheShimThroughTheRuntimeHandler) {
  auto pod = cri({"run-pod", pod_});
  ASSERT_TRUE(pod.ok()) << pod.describe() << "\n" << lastLine(containerd_.log());
  std::string podId = lines(pod.out).at(0);
  auto made = cri({"create", podId,
                   R"({"name":"app","image":")" + image_ +
                       R"(","command":["sh","-c","env > /out/init.tmp && mv /out/init.tmp /out/init.env; exec sleep 120"],)"
                       R"("mounts":[[")" + out_ + R"(","/out"]],"pod":)" + pod_ + "}"});
  ASSERT_TRUE(made.ok()) << made.describe() << "\n" << lastLine(containerd_.log());
  std::string id = lines(made.out).at(0);
  auto started = cri({"start", id});
  ASSERT_TRUE(started.ok()) << started.describe();

  ASSERT_TRUE(waitUntil([&] { return exists(out_ + "/init.env"); }, 20s)) << lastLine(containerd_.log());
  auto env = lines(readFile(out_ + "/init.env"));
  EXPECT_EQ(envValue(env, "ZORV_A"), "1") << "the resolved value wins over the image's own";
  EXPECT_EQ(envValue(env, "ZORV_B"), "x=y z");

  // The kubelet's exec (ExecSync) carries the image's environment: the replay gives the rest.
  auto exec = cri({"exec", id, "env"});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  auto execEnv = lines(exec.out);
  EXPECT_EQ(envValue(execEnv, "ZORV_A"), "1") << exec.out;
  EXPECT_EQ(envValue(execEnv, "ZORV_B"), "x=y z") << exec.out;

  // Pod annotations go into the sandbox's bundle too: one lookup for it, one for the container.
  auto stubRuns = lines(readFile(tmp_ + "/stub.log"));
  ASSERT_EQ(stubRuns.size(), 4u) << readFile(tmp_ + "/stub.log");
  for (std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(endsWith(stubRuns[i], " --schema-dir /opt/zorv-sdk/schema/modules k8s-app")) << stubRuns[i];
  }
  auto stopped = cri({"stop-pod", podId});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
}

// ---- the gate serving a pod, asking containerd's API ---------------------------------------

class GateWithContainerdCri : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolationProblem(), "");
    if (!run({"/usr/bin/python3", "-c", "import grpc"}).ok()) {
      GTEST_SKIP() << "no gRPC for Python (python3-grpcio) to speak CRI with";
    }
    tmp_ = caseDir();
    out_ = tmp_ + "/out";
    ::mkdir(out_.c_str(), 0777);
    makeBusyboxRootfs(tmp_ + "/rootfs");
    gate_.emplace(tmp_);
    containerdRig::criSetup cri{shimBinary(), "docker.io/zorv-e2e/busybox:1"};
    std::string why = containerd_.start(tmp_ + "/containerd", 30s, &cri);
    if (!why.empty()) GTEST_SKIP() << "containerd cannot start on this machine: " << why;
    // Where the gate asks: containerd's own path, in this mount namespace.
    ::mkdir("/run/containerd", 0711);
    ASSERT_EQ(::symlink(containerd_.socket().c_str(), "/run/containerd/containerd.sock"), 0);
    image_ = containerd_.importImage(tmp_ + "/rootfs", {"PATH=/bin"}, containerdRig::criNamespace);
    // The kubelet's cgroupfs layout for a best-effort pod, below a cgroup root of the rig's.
    podCgroup_ = "/" + containerd_.ns() + "/kubepods/besteffort/pod" + randomHex(8) + "-" +
                 randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4) + "-" + randomHex(12);
    pod_ = R"({"name":"web","uid":"uid-)" + randomHex(8) +
           R"(","annotations":{"se.zorv.config-id":"k8s-app"},"handler":"zorv","cgroupParent":")" +
           podCgroup_ + R"("})";
  }

  runOutcome cri(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ZORV_E2E_CRI_CLIENT, containerd_.socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 90s);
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

  // The pid of a task in the CRI namespace, as ctr lists it.
  pid_t taskPid(const std::string& id) {
    for (const auto& l : lines(containerd_.ctrIn(containerdRig::criNamespace, {"task", "ls"}).out)) {
      std::istringstream f(l);
      std::string task, pid;
      f >> task >> pid;
      if (task == id) return static_cast<pid_t>(std::atoi(pid.c_str()));
    }
    return 0;
  }

  std::string pidsCgroupOf(pid_t pid) {
    for (const auto& l : lines(readFile("/proc/" + std::to_string(pid) + "/cgroup")))
      if (l.find(":pids:") != std::string::npos) return l.substr(l.find(":pids:") + 6);
    return "";
  }

  std::string tmp_, out_, image_, pod_, podCgroup_;
  std::optional<gateBesideEngine> gate_;
  containerdRig containerd_;
};

TEST_F(GateWithContainerdCri, PodsContainerIsServedAndItsSandboxIsNot) {
  auto pod = cri({"run-pod", pod_});
  ASSERT_TRUE(pod.ok()) << pod.describe() << "\n" << lastLine(containerd_.log());
  std::string podId = lines(pod.out).at(0);
  std::string command =
      "/probe /gate/gate.sock '" + gateBesideEngine::getRequest("1") + "' 2 > /out/consumer.out; exec sleep 120";
  auto made = cri({"create", podId,
                   R"({"name":"app","image":")" + image_ + R"(","command":["sh","-c",)" + quotedString(command) +
                       R"(],"mounts":[[")" + gate_->socketDir() +
                       R"(","/gate"],[")" + probeBin() + R"(","/probe"],[")" + out_ + R"(","/out"]],"pod":)" +
                       pod_ + "}"});
  ASSERT_TRUE(made.ok()) << made.describe() << "\n" << lastLine(containerd_.log());
  std::string id = lines(made.out).at(0);
  ASSERT_EQ(id.size(), 64u) << id;
  auto started = cri({"start", id});
  ASSERT_TRUE(started.ok()) << started.describe();

  // The container's process, a process of the container beside its shell, is attested against
  // containerd's containers and tasks services and served under the pod's identity.
  std::string outPath = out_ + "/consumer.out";
  waitUntil([&] { return lines(readFile(outPath)).size() >= 2; }, 20s);
  auto seen = lines(readFile(outPath));
  ASSERT_GE(seen.size(), 2u) << "gate log:\n" << gate_->log();
  EXPECT_EQ(seen[0], "connected");
  EXPECT_EQ(seen[1], gateBesideEngine::getReply("1", "k8s-app")) << gate_->log();
  ASSERT_TRUE(gate_->waitForStreams("k8s-app", 1)) << gate_->log();
  waitUntil([&] { return lines(readFile(outPath)).size() >= 3; }, 20s);
  seen = lines(readFile(outPath));
  ASSERT_EQ(seen.size(), 3u) << gate_->log();
  EXPECT_TRUE(seen[2].starts_with(R"({"request":"set","fields":{"pushed":true},"id":"push-)"))
      << seen[2];

  // The kubelet's exec is served too.
  auto exec = cri({"exec", id, "/probe", "/gate/gate.sock", gateBesideEngine::getRequest("2"), "1"});
  ASSERT_TRUE(exec.ok()) << exec.describe() << "\n" << gate_->log();
  EXPECT_EQ(exec.out, "connected\n" + gateBesideEngine::getReply("2", "k8s-app") + "\n");
  EXPECT_EQ(gate_->log().find("no identity attested"), std::string::npos) << gate_->log();
  // gRPC's channel, its sockets and wakeup descriptors included, is no tool's to inherit.
  for (const auto& fd : gate_->openFds()) {
    EXPECT_TRUE(fd.fd <= 2 || fd.cloexec) << fd.fd << " " << fd.target;
  }

  // A process in the sandbox's cgroup shares it with the sandbox's own process, and the pod's
  // annotation is on the sandbox too: it is refused as the sandbox it is.
  pid_t pause = taskPid(podId);
  ASSERT_GT(pause, 0) << containerd_.ctrIn(containerdRig::criNamespace, {"task", "ls"}).describe();
  EXPECT_EQ(probeFromCgroup(pidsCgroupOf(pause)), "connected\nclosed\n");
  EXPECT_TRUE(gate_->waitForLog("uid 0 is in containerd container " + podId.substr(0, 12) +
                                ", the sandbox of a pod, not one of its containers; refused\n"))
      << gate_->log();

  // The container's id under a cgroup of the host's making; an id containerd does not know.
  EXPECT_EQ(probeFromCgroup("/" + containerd_.ns() + "/kubepods/burstable/pod1/" + id),
            "connected\nclosed\n");
  EXPECT_TRUE(gate_->waitForLog("uid 0 is not inside containerd container " + id.substr(0, 12) +
                                ": its cgroup is not that of the container's process " +
                                std::to_string(taskPid(id)) + "; refused\n"))
      << gate_->log();
  std::string unknown = randomHex(64);
  EXPECT_EQ(probeFromCgroup(podCgroup_ + "/" + unknown), "connected\nclosed\n");
  EXPECT_TRUE(gate_->waitForLog("no identity attested (failed): containerd inspect returned not "
                                "found for " + unknown.substr(0, 12) + ": containers service: "))
      << gate_->log();

  auto stopped = cri({"stop-pod", podId});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
}

}  // namespace
}  // namespace kit
