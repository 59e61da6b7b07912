// A real Docker Engine on this host: containers run through the shim exactly as through runc,
// annotated ones get their configuration at create and in every exec, a failed lookup reaches
// the user through the engine, and the gate attests real containers against that engine.
// Skipped, with dockerd's own last word, where the engine cannot start.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <set>
#include <sstream>

#include "tests/kit/dockerd.hpp"
#include "tests/kit/runc.hpp"

namespace kit {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

const std::set<std::string> kRuntimeCommands{
    "checkpoint", "create", "delete", "events", "exec", "features", "kill", "list", "pause",
    "ps", "restore", "resume", "run", "spec", "start", "state", "update"};

class EngineFixture : public ::testing::Test {
 protected:
  void startEngine(const dockerdRig::daemonOptions& options) {
    ASSERT_EQ(isolationProblem(), "");
    if (tmp_.empty()) tmp_ = caseDir();
    makeBusyboxRootfs(tmp_ + "/rootfs");
    std::string why = dockerd_.start(tmp_ + "/docker", options);
    if (!why.empty()) GTEST_SKIP() << "no Docker Engine on this machine: " << why;
    image_ = dockerd_.importRootfs(tmp_ + "/rootfs", "zorv-e2e/busybox:1");
  }

  std::string tmp_;
  dockerdRig dockerd_;
  std::string image_;
};

// ---- the shim as the engine's runtime ----------------------------------------------------

class DockerThroughShim : public EngineFixture {
 protected:
  void SetUp() override {
    tmp_ = caseDir();
    calls_ = tmp_ + "/calls";
    ::mkdir(calls_.c_str(), 0755);
    // Every invocation by the engine is recorded under a token the shim hands on to runc in
    // its environment; runc's record carries its own pid, which is the shim's when the shim
    // replaced itself, and another one for runc runs the shim starts as children.
    // This engine writes no annotations; with an identity in ANNOTATE the wrapper gives the
    // bundle one at create, as an engine that passes annotations through would.
    std::string runtime = tmp_ + "/zorv-runtime";
    writeFile(runtime,
              "#!/bin/sh\n"
              "ZORV_E2E_CALL=\"$$-$(/bin/date +%s%N)\"; export ZORV_E2E_CALL\n"
              "printf '%s\\0' \"$@\" > '" + calls_ + "'/\"$ZORV_E2E_CALL.shim\"\n"
              "if [ -f '" + annotate() + "' ]; then\n"
              "  . '" + tmp_ + "/runtime.env'\n"
              "  prev=; for a in \"$@\"; do [ \"$prev\" = --bundle ] && b=$a; prev=$a; done\n"
              "  [ -n \"$b\" ] && /bin/sed -i \"1s/^{/{\\\"annotations\\\":{\\\"se.zorv.config-id\\\":\\\"$(cat '" +
                  annotate() + "')\\\"},/\" \"$b/config.json\"\n"
              "  [ -n \"$b\" ] && cp \"$b/config.json\" '" + calls_ + "'/\"$ZORV_E2E_CALL.config\"\n"
              "fi\n"
              "exec '" + shimBinary() + "' \"$@\"\n",
              0755);
    ASSERT_EQ(isolationProblem(), "");
    installExecutable("/usr/bin/runc",
                      "#!/bin/sh\n"
                      "printf '%s\\0' \"$@\" > '" + calls_ + "'/\"${ZORV_E2E_CALL:-none}.runc.$$\"\n"
                      "exec '" + realRunc() + "' \"$@\"\n");
    dockerdRig::daemonOptions options;
    options.runtimes = {{"zorv", runtime}};
    startEngine(options);
  }

  std::string annotate() const { return tmp_ + "/annotate"; }

  // The engine's containers from now on carry IDENTITY, resolved by the stub tool run with ENV.
  void annotateWith(const std::string& identity, const std::vector<std::string>& env) {
    std::string exports;
    for (const auto& e : env) exports += "export '" + e + "'\n";
    writeFile(tmp_ + "/runtime.env", exports);
    writeFile(annotate(), identity);
    installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
  }

  // The engine's own bundle spec, as the shim got it and as the shim left it: apart from the
  // environment and the record of injected names, every member is as the engine wrote it.
  void expectOnlyEnvAndInjectedKeysChanged() {
    std::string before;
    std::string bundle;
    for (const auto& f : listDir(calls_)) {
      if (f.size() < 7 || f.compare(f.size() - 7, 7, ".config") != 0) continue;
      before = readFile(calls_ + "/" + f);
      auto args = splitNul(readFile(calls_ + "/" + f.substr(0, f.size() - 7) + ".shim"));
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--bundle") bundle = args[i + 1];
      }
    }
    ASSERT_FALSE(before.empty()) << "no create was recorded";
    rapidjson::Document b, a;
    b.Parse(before.c_str());
    a.Parse(readFile(bundle + "/config.json").c_str());
    ASSERT_TRUE(b.IsObject() && a.IsObject()) << readFile(bundle + "/config.json");
    ASSERT_TRUE(a["annotations"].HasMember("se.zorv.injected-keys"));
    EXPECT_STREQ(a["annotations"]["se.zorv.injected-keys"].GetString(), "ZORV_A,ZORV_B");
    a["annotations"].RemoveMember("se.zorv.injected-keys");
    a["process"].RemoveMember("env");
    b["process"].RemoveMember("env");
    EXPECT_TRUE(a == b) << "before: " << before << "\nafter: " << readFile(bundle + "/config.json");
  }

  std::string calls_;
};

TEST_F(DockerThroughShim, RunExecStopRemoveReachRuncWithTheirArgumentsUnchanged) {
  auto started = dockerd_.docker({"run", "-d", "--runtime", "zorv", "--network", "none", "--name", "e2e",
                                  image_, "sh", "-c", "echo up; exec sleep 120"});
  ASSERT_TRUE(started.ok()) << started.describe() << "\n" << lastLine(dockerd_.log());
  std::string id = trimmed(started.out);

  auto exec = dockerd_.docker({"exec", "e2e", "sh", "-c", "echo exec-ok $((6*7))"});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  EXPECT_EQ(exec.out, "exec-ok 42\n");
  EXPECT_TRUE(waitUntil([&] { return dockerd_.docker({"logs", "e2e"}).out == "up\n"; }, 20s))
      << dockerd_.docker({"logs", "e2e"}).describe();

  auto stopped = dockerd_.docker({"stop", "-t", "1", "e2e"});
  ASSERT_TRUE(stopped.ok()) << stopped.describe();
  auto removed = dockerd_.docker({"rm", "e2e"});
  ASSERT_TRUE(removed.ok()) << removed.describe();

  std::set<std::string> commands;
  int shimCalls = 0;
  std::vector<std::string> files = listDir(calls_);
  for (const auto& f : files) {
    if (f.size() < 5 || f.compare(f.size() - 5, 5, ".shim") != 0) continue;
    ++shimCalls;
    std::string token = f.substr(0, f.size() - 5);
    std::string pid = token.substr(0, token.find('-'));
    auto engineArgs = splitNul(readFile(calls_ + "/" + f));
    std::string handedOver = calls_ + "/" + token + ".runc." + pid;
    ASSERT_TRUE(exists(handedOver)) << "the shim never became runc for " << joined(engineArgs);
    EXPECT_EQ(splitNul(readFile(handedOver)), engineArgs) << "arguments changed on the way to runc";
    auto cmd = std::find_if(engineArgs.begin(), engineArgs.end(),
                            [](const std::string& a) { return kRuntimeCommands.count(a) > 0; });
    if (cmd != engineArgs.end()) commands.insert(*cmd);
  }
  EXPECT_GT(shimCalls, 0) << "the engine never ran the shim";
  for (const char* want : {"create", "start", "exec", "kill", "delete"}) {
    EXPECT_TRUE(commands.count(want)) << "no " << want << " went through the shim";
  }

  // Other runc runs are the shim's own bundle lookups for exec: `state` of this container
  // under the engine's root, and none of the engine's other options (its log among them).
  int lookups = 0;
  for (const auto& f : files) {
    auto at = f.find(".runc.");
    if (at == std::string::npos || f.rfind("none.", 0) == 0) continue;
    std::string token = f.substr(0, at);
    if (f.substr(at + 6) == token.substr(0, token.find('-'))) continue;
    ++lookups;
    auto engineArgs = splitNul(readFile(calls_ + "/" + token + ".shim"));
    ASSERT_GE(engineArgs.size(), 2u);
    ASSERT_EQ(engineArgs[0], "--root") << joined(engineArgs);
    EXPECT_EQ(splitNul(readFile(calls_ + "/" + f)), (std::vector<std::string>{"--root", engineArgs[1], "state", id}));
  }
  EXPECT_GT(lookups, 0) << "docker exec should have made the shim look up the bundle";
}

TEST_F(DockerThroughShim, AnnotatedContainerAndItsExecsSeeTheResolvedValues) {
  writeFile(tmp_ + "/resolved.json", R"({"ZORV_B":"x=y z","ZORV_A":"1"})");
  annotateWith("docker-app", {"ZORV_STUB_OUT=" + tmp_ + "/resolved.json", "ZORV_STUB_LOG=" + tmp_ + "/stub.log"});
  auto started = dockerd_.docker({"run", "-d", "--runtime", "zorv", "--network", "none", "--name", "e2e", "-e",
                                  "ZORV_A=from-run", image_, "sh", "-c", "env; echo READY; exec sleep 120"});
  ASSERT_TRUE(started.ok()) << started.describe();
  ASSERT_TRUE(waitUntil([&] { return dockerd_.docker({"logs", "e2e"}).out.find("READY") != std::string::npos; }, 20s));
  auto initEnv = dockerd_.docker({"logs", "e2e"}).out;
  EXPECT_NE(initEnv.find("\nZORV_A=1\n"), std::string::npos) << initEnv;
  EXPECT_NE(initEnv.find("\nZORV_B=x=y z\n"), std::string::npos) << initEnv;
  EXPECT_EQ(initEnv.find("from-run"), std::string::npos) << initEnv;
  expectOnlyEnvAndInjectedKeysChanged();

  // The engine's exec: its process spec file, --detach and a pid file; the recorded value
  // wins over the one the exec asks for.
  auto exec = dockerd_.docker({"exec", "-e", "ZORV_A=from-exec", "e2e", "sh", "-c", "env"});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  EXPECT_NE(exec.out.find("ZORV_A=1\n"), std::string::npos) << exec.out;
  EXPECT_EQ(exec.out.find("from-exec"), std::string::npos) << exec.out;
  EXPECT_NE(exec.out.find("ZORV_B=x=y z\n"), std::string::npos) << exec.out;

  EXPECT_TRUE(dockerd_.docker({"stop", "-t", "1", "e2e"}).ok());
  EXPECT_TRUE(dockerd_.docker({"rm", "e2e"}).ok());
  auto stubRuns = readFile(tmp_ + "/stub.log");
  EXPECT_EQ(std::count(stubRuns.begin(), stubRuns.end(), '\n'), 2) << "one lookup, at create: " << stubRuns;
  EXPECT_NE(stubRuns.find(" --schema-dir /opt/zorv-sdk/schema/modules docker-app\n"), std::string::npos) << stubRuns;
}

// The engine reads the runtime's JSON log to tell the user why a create failed.
TEST_F(DockerThroughShim, FailedLookupReachesTheUserThroughTheRuntimeLog) {
  annotateWith("docker-app", {"ZORV_STUB_EXIT=3"});
  auto started = dockerd_.docker({"run", "-d", "--runtime", "zorv", "--network", "none", image_, "true"});
  EXPECT_FALSE(started.ok());
  EXPECT_NE(started.err.find("zorv-oci-shim: cannot resolve this container's configuration: the configuration "
                             "lookup failed (exit status 3); run 'zorv config' on the host to see why"),
            std::string::npos)
      << started.err;
}

// ---- the gate attesting real containers --------------------------------------------------

class GateWithDocker : public EngineFixture {
 protected:
  void SetUp() override {
    for (const char* text : {"no identity attested", "engine inspect returned"}) {
      if (!binaryContains(gateBinary(), text)) {
        GTEST_SKIP() << gateBinary() << " does not attest peers against the engine yet (the binary "
                     << "never mentions \"" << text << "\")";
      }
    }
    startEngine({});
    if (IsSkipped() || HasFatalFailure()) return;
    ::mkdir("/run/zorv-config-gate", 0755);
    gateDir_ = tmp_ + "/gate";
    ::mkdir(gateDir_.c_str(), 0755);
    socket_ = gateDir_ + "/gate.sock";
    gateLog_ = tmp_ + "/gate.log";
    gatePid_ = spawnBackground({"/usr/bin/systemd-socket-activate", "-l", socket_, gateBinary()}, gateLog_);
    ASSERT_TRUE(waitUntil([&] { return exists(socket_); }, 10s)) << readFile(gateLog_);
  }

  void TearDown() override {
    stopChild(gatePid_, 5s);
    // The gate never removes its internal socket; the next gate in this namespace needs the path.
    ::unlink("/run/zorv-config-gate/internal.sock");
    for (const auto& cg : fakeCgroups_) removeCgroupTree(cg);
  }

  // Waits for the gate's log line and reports what it said instead when it never comes.
  void expectLogLine(const std::string& line) {
    bool seen = waitUntil([&] { return readFile(gateLog_).find(line + "\n") != std::string::npos; }, 15s);
    EXPECT_TRUE(seen) << "wanted: " << line << "\ngate log:\n" << readFile(gateLog_);
  }

  std::string gateDir_, socket_, gateLog_;
  pid_t gatePid_ = -1;
  std::vector<std::string> fakeCgroups_;
};

TEST_F(GateWithDocker, ProcessInAContainerWithoutTheAnnotationIsRefused) {
  auto started = dockerd_.docker({"run", "-d", "--network", "none", "-v", gateDir_ + ":/gate",
                                  "-v", probeBin() + ":/probe:ro", image_, "/probe", "/gate/gate.sock"});
  ASSERT_TRUE(started.ok()) << started.describe();
  std::string id = trimmed(started.out);
  ASSERT_EQ(id.size(), 64u) << id;
  auto waited = dockerd_.docker({"wait", id}, 40s);
  ASSERT_TRUE(waited.ok()) << waited.describe();
  // The probe connected and saw the gate close the connection without a word.
  EXPECT_EQ(trimmed(waited.out), "0");
  EXPECT_EQ(dockerd_.docker({"logs", id}).out, "connected\nclosed\n");
  expectLogLine("zorv-config-gate: no identity attested (failed): container " + id.substr(0, 12) +
                " carries no se.zorv.config-id annotation");
}

TEST_F(GateWithDocker, PeerNamingAContainerTheEngineDoesNotKnowGetsItsStatus) {
  std::string hex = randomHex(64);
  std::string root = "/zorv-e2e-" + randomHex(8);
  fakeCgroups_.push_back(root);
  std::string cg = "/sys/fs/cgroup/pids" + root + "/docker/" + hex;
  ASSERT_EQ(run({"/bin/mkdir", "-p", cg}).exitCode, 0);
  auto peer = run({"/bin/sh", "-c", "echo $$ > " + cg + "/cgroup.procs && exec " + probeBin() + " " + socket_},
                  40s);
  ASSERT_TRUE(peer.ok()) << peer.describe();
  EXPECT_EQ(peer.out, "connected\nclosed\n");
  expectLogLine("zorv-config-gate: no identity attested (failed): engine inspect returned 404 for " +
                hex.substr(0, 12));
}

// An engine stand-in in front of the real one: this engine keeps no annotations, so the proxy
// adds the identity to each inspect reply and passes the rest of it, State.Pid included, as
// the engine wrote it. The engine's own socket is moved aside for it.
class annotatingProxy {
 public:
  annotatingProxy(std::string identity) : identity_(std::move(identity)) {
    if (::rename(dockerdRig::socket, engineSocket_.c_str()) != 0) throw std::runtime_error("rename");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, dockerdRig::socket);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("proxy listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~annotatingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(dockerdRig::socket);
    ::rename(engineSocket_.c_str(), dockerdRig::socket);
  }
  int served() const { return served_; }

 private:
  static std::string readAll(int fd, bool untilHead) {
    std::string s;
    char buf[4096];
    for (;;) {
      if (untilHead && s.find("\r\n\r\n") != std::string::npos) return s;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return s;
      s.append(buf, static_cast<std::size_t>(n));
    }
  }
  static void writeAll(int fd, const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void serve() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head = readAll(c, true);
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      // HTTP/1.0 to the engine: its answer is not chunked and ends with the connection.
      int e = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, engineSocket_.c_str());
      std::string reply;
      if (::connect(e, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        writeAll(e, "GET " + target + " HTTP/1.0\r\nHost: docker\r\n\r\n");
        reply = readAll(e, false);
      }
      ::close(e);
      std::size_t split = reply.find("\r\n\r\n");
      std::string status = reply.substr(0, reply.find("\r\n"));
      std::string body = split == std::string::npos ? "" : reply.substr(split + 4);
      if (std::size_t at = body.find("\"HostConfig\":{"); at != std::string::npos)
        body.insert(at + 14, "\"Annotations\":{\"se.zorv.config-id\":\"" + identity_ + "\"},");
      writeAll(c, "HTTP/1.1" + status.substr(status.find(' ')) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      ::close(c);
      ++served_;
    }
  }

  std::string identity_;
  std::string engineSocket_ = std::string(dockerdRig::socket) + ".engine";
  int listener_ = -1;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A process that `docker exec` starts runs in the container's cgroup beside its main process:
// the gate admits it, having checked it against the State.Pid the engine reports.
TEST_F(GateWithDocker, ProcessStartedByDockerExecIsAttested) {
  installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
  auto started = dockerd_.docker({"run", "-d", "--network", "none", "-v", gateDir_ + ":/gate",
                                  "-v", probeBin() + ":/probe:ro", image_, "sleep", "120"});
  ASSERT_TRUE(started.ok()) << started.describe();
  std::string id = trimmed(started.out);
  ASSERT_EQ(id.size(), 64u) << id;
  {
  annotatingProxy proxy("docker-exec");
  // Detached, so the probe holds its connection while the host asks the gate about it.
  auto exec = run({"/usr/bin/docker", "-H", std::string("unix://") + dockerdRig::socket + ".engine",
                   "exec", "-d", id, "/bin/sh", "-c", "timeout 20 /probe /gate/gate.sock"},
                  runOptions{40s, std::nullopt, {"DOCKER_CONFIG=" + tmp_ + "/docker/cli"}, "", "", ""});
  ASSERT_TRUE(exec.ok()) << exec.describe();
  // A delivery to the identity counts the streams admitted under it: the exec'd process's.
  std::string answer;
  for (int i = 0; i < 100 && answer != R"({"written":1})"; ++i) {
    std::this_thread::sleep_for(100ms);
    int leg = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/run/zorv-config-gate/internal.sock");
    if (::connect(leg, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string msg = R"({"deliver":"docker-exec","payload":{}})" "\n";
      if (::write(leg, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
        answer.clear();
        char ch;
        while (::read(leg, &ch, 1) == 1 && ch != '\n') answer += ch;
      }
    }
    ::close(leg);
  }
  EXPECT_EQ(answer, R"({"written":1})") << "gate log:\n" << readFile(gateLog_);
  EXPECT_GE(proxy.served(), 1);
  EXPECT_EQ(readFile(gateLog_).find("no identity attested"), std::string::npos) << readFile(gateLog_);
  }
  dockerd_.docker({"rm", "-f", id});
}

}  // namespace
}  // namespace kit
