// The shim in front of real runc with a busybox container: what create injects is what the
// container's process sees, and every exec gets the same values back through a staged spec
// that never has a name.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/kit/runc.hpp"

namespace kit {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// The value of NAME in `env`-style output, or "<absent>"; the last entry counts, as for getenv.
std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  std::string found = "<absent>";
  for (const auto& e : env) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) found = e.substr(name.size() + 1);
  }
  return found;
}

std::vector<std::string> entriesNamed(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) out.push_back(e);
  }
  return out;
}

unsigned long long freeInodes(const char* path) {
  struct statvfs st {};
  return ::statvfs(path, &st) == 0 ? st.f_ffree : 0;
}

// Descriptors of a process that refer to files without a name under /run.
std::vector<std::string> unnamedRunFiles(pid_t pid) {
  std::vector<std::string> out;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& n : listDir(fdDir)) {
    char buf[4096];
    ssize_t len = ::readlink((fdDir + "/" + n).c_str(), buf, sizeof buf - 1);
    if (len <= 0) continue;
    std::string target(buf, static_cast<std::size_t>(len));
    if (target.rfind("/run/", 0) == 0 && target.size() > 10 &&
        target.compare(target.size() - 10, 10, " (deleted)") == 0) {
      out.push_back(n + " -> " + target);
    }
  }
  return out;
}

class ShimWithRunc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolationProblem(), "");
    if (!binaryContains(shimBinary(), "se.zorv.injected-keys")) {
      GTEST_SKIP() << shimBinary() << " does not implement create-time injection yet "
                   << "(the binary never mentions se.zorv.injected-keys)";
    }
    tmp_ = caseDir();
    state_ = tmp_ + "/state";
    bundle_ = tmp_ + "/bundle";
    cgroup_ = "/zorv-e2e-" + randomHex(8);
    makeBusyboxRootfs(tmp_ + "/rootfs");
    installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
    writeFile(tmp_ + "/resolved.json", R"({"ZORV_B":"x=y z","ZORV_A":"1"})");
    stubEnv_ = {"ZORV_STUB_OUT=" + tmp_ + "/resolved.json", "ZORV_STUB_LOG=" + tmp_ + "/stub.log"};
  }

  void TearDown() override {
    if (tmp_.empty()) return;
    run({"/usr/bin/runc", "--root", state_, "delete", "--force", id_}, 30s);
    auto left = removeCgroupTree(cgroup_);
    EXPECT_TRUE(left.empty()) << "cgroups left behind: " << left.front();
  }

  // Creates the container through the shim, its bundle carrying an identity and a value of
  // its own for one of the resolved names.
  void createWithIdentity() {
    bundleOptions bo;
    bo.rootfs = tmp_ + "/rootfs";
    bo.cgroupsPath = cgroup_ + "/" + id_;
    bo.args = {"sh", "-c", "env; echo READY; exec sleep 120"};
    bo.env = {"PATH=/bin", "ZORV_A=orig", "KEEP=1"};
    bo.annotations = {{"se.zorv.config-id", "e2e-app"}};
    makeBundle(bundle_, bo);
    runOptions ro;
    ro.env = stubEnv_;
    ro.stdoutPath = tmp_ + "/init.out";
    ro.stderrPath = tmp_ + "/init.err";
    auto created = run({shimBinary(), "--root", state_, "create", "--bundle", bundle_, id_}, ro);
    ASSERT_TRUE(created.ok()) << created.describe() << "\n" << readFile(tmp_ + "/init.err");
  }

  void start() {
    auto started = run({"/usr/bin/runc", "--root", state_, "start", id_});
    ASSERT_TRUE(started.ok()) << started.describe();
    ASSERT_TRUE(waitUntil([&] { return readFile(tmp_ + "/init.out").find("READY") != std::string::npos; }, 20s))
        << "the container's process never reported: " << readFile(tmp_ + "/init.out");
  }

  rapidjson::Document bundleSpec() {
    rapidjson::Document d;
    d.Parse(readFile(bundle_ + "/config.json").c_str());
    return d;
  }

  std::string tmp_, state_, bundle_, cgroup_;
  std::string id_ = "e2e-" + randomHex(6);
  std::vector<std::string> stubEnv_;
};

TEST_F(ShimWithRunc, CreateInjectsAndExecReplaysThroughAnUnnamedStagedSpec) {
  ASSERT_NO_FATAL_FAILURE(createWithIdentity());

  // One lookup, for the bundle's identity, with the tool's fixed arguments.
  auto stubRuns = lines(readFile(tmp_ + "/stub.log"));
  ASSERT_EQ(stubRuns.size(), 2u) << readFile(tmp_ + "/stub.log");
  EXPECT_NE(stubRuns[0].find(" --schema-dir /opt/zorv-sdk/schema/modules e2e-app"), std::string::npos)
      << stubRuns[0];

  auto spec = bundleSpec();
  ASSERT_TRUE(spec.IsObject()) << readFile(bundle_ + "/config.json");
  ASSERT_TRUE(spec.HasMember("annotations") && spec["annotations"].HasMember("se.zorv.injected-keys"))
      << readFile(bundle_ + "/config.json");
  EXPECT_STREQ(spec["annotations"]["se.zorv.injected-keys"].GetString(), "ZORV_A,ZORV_B");
  EXPECT_STREQ(spec["annotations"]["se.zorv.config-id"].GetString(), "e2e-app");
  std::vector<std::string> specEnv;
  for (const auto& e : spec["process"]["env"].GetArray()) specEnv.emplace_back(e.GetString());
  EXPECT_EQ(specEnv, (std::vector<std::string>{"PATH=/bin", "ZORV_A=1", "KEEP=1", "ZORV_B=x=y z"}));

  ASSERT_NO_FATAL_FAILURE(start());
  auto initEnv = lines(readFile(tmp_ + "/init.out"));
  EXPECT_EQ(envValue(initEnv, "ZORV_A"), "1");
  EXPECT_EQ(envValue(initEnv, "ZORV_B"), "x=y z");
  EXPECT_EQ(envValue(initEnv, "KEEP"), "1");

  // The exec request carries its own value for an injected name: the recorded one wins.
  writeFile(tmp_ + "/process.json",
            R"({"args":["sh","-c","env; ls -l /proc/self/fd/; echo DONE; sleep 2"],"cwd":"/",)"
            R"("env":["PATH=/bin","ZORV_A=from-exec","OWN=2"],"terminal":false,"user":{"uid":0,"gid":0}})");
  std::string processBefore = readFile(tmp_ + "/process.json");
  auto runNames = listDir("/run");
  auto inodesBefore = freeInodes("/run");

  pid_t execPid = spawnBackground(
      {shimBinary(), "--root", state_, "exec", "--process", tmp_ + "/process.json", id_}, tmp_ + "/exec.out");
  // The shim becomes runc in place; while runc runs, its staged spec is open but nameless.
  std::vector<std::string> staged;
  bool sawRunc = waitUntil(
      [&] {
        char exe[4096];
        ssize_t n = ::readlink(("/proc/" + std::to_string(execPid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) return true;  // ended already
        if (std::string(exe, static_cast<std::size_t>(n)) != realRunc()) return false;
        staged = unnamedRunFiles(execPid);
        return !staged.empty() || readFile(tmp_ + "/exec.out").find("DONE") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(sawRunc);
  EXPECT_EQ(staged.size(), 1u) << "runc should hold exactly one unnamed file in /run";
  EXPECT_EQ(listDir("/run"), runNames) << "staging left a name in /run";

  bool ended = waitUntil([&] { return reaped(execPid); }, 30s);
  if (!ended) stopChild(execPid, 1s);
  ASSERT_TRUE(ended) << "exec did not end: " << readFile(tmp_ + "/exec.out");
  auto execOut = lines(readFile(tmp_ + "/exec.out"));
  ASSERT_NE(std::find(execOut.begin(), execOut.end(), "DONE"), execOut.end()) << readFile(tmp_ + "/exec.out");
  EXPECT_EQ(entriesNamed(execOut, "ZORV_A"), std::vector<std::string>{"ZORV_A=1"});
  EXPECT_EQ(envValue(execOut, "ZORV_B"), "x=y z");
  EXPECT_EQ(envValue(execOut, "OWN"), "2");
  EXPECT_EQ(envValue(execOut, "KEEP"), "<absent>") << "exec replays injected names only";
  for (const auto& l : execOut) EXPECT_EQ(l.find("(deleted)"), std::string::npos) << "reached the container: " << l;

  // Once runc has gone, the staged file is gone with it: no name and no inode left.
  EXPECT_EQ(listDir("/run"), runNames);
  EXPECT_EQ(freeInodes("/run"), inodesBefore);
  EXPECT_EQ(readFile(tmp_ + "/process.json"), processBefore) << "the engine's exec spec was modified";
  // Exec runs no lookup.
  EXPECT_EQ(lines(readFile(tmp_ + "/stub.log")).size(), 2u);
}

// The engine's own shape of an exec: log options ahead of the command, the joined --process=
// spelling, and a detached process that outlives runc. The staged file must be gone as soon
// as runc is, while the process it described still runs.
TEST_F(ShimWithRunc, DetachedExecInTheEnginesShapeOutlivesItsStagedSpec) {
  ASSERT_NO_FATAL_FAILURE(createWithIdentity());
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tmp_ + "/process.json",
            R"({"args":["sh","-c","env; echo DONE; exec sleep 5"],"cwd":"/",)"
            R"("env":["PATH=/bin","ZORV_A=from-exec"],"terminal":false,"user":{"uid":0,"gid":0}})");
  auto runNames = listDir("/run");
  auto inodesBefore = freeInodes("/run");

  runOptions ro;
  ro.timeout = 30s;
  ro.stdoutPath = tmp_ + "/exec.out";
  auto exec = run({shimBinary(), "--root", state_, "--log", tmp_ + "/runtime.log", "--log-format", "json", "exec",
                   "--process=" + tmp_ + "/process.json", "--detach", "--pid-file", tmp_ + "/exec.pid", id_},
                  ro);
  ASSERT_TRUE(exec.ok()) << exec.describe() << "\n" << readFile(tmp_ + "/runtime.log");
  std::string pid = readFile(tmp_ + "/exec.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(exists("/proc/" + pid)) << "the detached process should still run";
  EXPECT_EQ(listDir("/run"), runNames);
  EXPECT_EQ(freeInodes("/run"), inodesBefore) << "the staged file outlived runc";

  ASSERT_TRUE(waitUntil([&] { return readFile(tmp_ + "/exec.out").find("DONE") != std::string::npos; }, 20s))
      << readFile(tmp_ + "/exec.out");
  auto execOut = lines(readFile(tmp_ + "/exec.out"));
  EXPECT_EQ(entriesNamed(execOut, "ZORV_A"), std::vector<std::string>{"ZORV_A=1"});
  EXPECT_EQ(envValue(execOut, "ZORV_B"), "x=y z");
}

// runc's exec takes its process spec where the shim stages the replay: the same argument
// lists go to the real runc directly and through the shim, and each row names the file runc
// reads (through the shim its staged copy, which carries the injected value) or none at all.
TEST_F(ShimWithRunc, ExecProcessOptionIsTheOneRuncReads) {
  ASSERT_NO_FATAL_FAILURE(createWithIdentity());
  for (const char* which : {"A", "B"})
    writeFile(tmp_ + "/p" + which + ".json",
              std::string(R"({"args":["sh","-c","echo FROM-)") + which +
                  R"( ${ZORV_A:-none}"],"cwd":"/","env":["PATH=/bin"],"terminal":false,)"
                  R"("user":{"uid":0,"gid":0}})");
  struct testRow {
    std::vector<std::string> args;  // between exec and nothing: @A, @B, @ID expand
    const char* reads;              // "A", "B", or "": no process spec (or a refused line)
  };
  const std::vector<testRow> rows = {
      {{"-p", "@A", "@ID"}, "A"},
      {{"--process", "@A", "@ID"}, "A"},
      {{"-p=@A", "@ID"}, "A"},
      {{"--p=@A", "@ID"}, "A"},
      {{"-process", "@A", "@ID"}, "A"},
      {{"--process=@A", "@ID"}, "A"},
      {{"--process", "@A", "--process", "@B", "@ID"}, "B"},
      {{"-p", "@A", "-p", "@B", "@ID"}, "B"},
      {{"-p=@A", "-p", "@B", "@ID"}, "B"},
      {{"--tty=false", "-p", "@A", "@ID"}, "A"},
      {{"-e", "X=1", "--cwd", "/", "-p", "@A", "@ID"}, "A"},
      {{"-p", "@A", "--", "@ID"}, "A"},
      {{"@ID", "echo", "-p", "1"}, ""},
      {{"@ID", "echo", "--process", "@A"}, ""},
      {{"--process=@A", "-p", "@B", "@ID"}, ""},
      {{"--unknown", "-p", "@A", "@ID"}, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"--root", state_, "exec"};
    for (std::string a : row.args) {
      if (a == "@ID") a = id_;
      for (auto [mark, path] : {std::pair{"@A", tmp_ + "/pA.json"}, std::pair{"@B", tmp_ + "/pB.json"}})
        if (auto at = a.find(mark); at != std::string::npos) a.replace(at, 2, path);
      args.push_back(a);
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> direct{realRunc()}, viaShim{shimBinary()};
    direct.insert(direct.end(), args.begin(), args.end());
    viaShim.insert(viaShim.end(), args.begin(), args.end());
    auto byRunc = run(direct, 30s);
    auto byShim = run(viaShim, 30s);
    const std::string reads = row.reads;
    if (reads.empty()) {
      EXPECT_EQ(byRunc.out.find("FROM-"), std::string::npos) << byRunc.out;
      EXPECT_EQ(byShim.out, byRunc.out);
      EXPECT_EQ(byShim.exitCode, byRunc.exitCode);
    } else {
      EXPECT_EQ(byRunc.out, "FROM-" + reads + " none\n") << byRunc.describe();
      EXPECT_EQ(byShim.out, "FROM-" + reads + " 1\n") << byShim.describe();
    }
  }
}

}  // namespace
}  // namespace kit
