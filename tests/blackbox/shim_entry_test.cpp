// The shim's command search, its refusal of run, the runtime log, and the hand-over to runc.
#include <fcntl.h>
#include <unistd.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

const std::string kRunRefused =
    "zorv-oci-shim: `runc run` is not supported by the ZORV runtime; use create + start";

using ShimEntry = shimRig;

TEST_F(ShimEntry, EveryOtherCommandReachesRuncUnchanged) {
  const std::vector<argList> cases = {
      {},
      {""},
      {"--root", "/r", "--log", "/l", "--log-format", "json"},
      {"--root", "/r", "state", "c1"},
      {"delete", "--force", "c1"},
      {"kill", "c1", "KILL"},
      {"--debug", "list", "-f", "json"},
      {"start", "c1"},
      {"ps", "c1"},
      {"events", "--stats", "c1"},
      {"pause", "c1"},
      {"resume", "c1"},
      {"update", "--memory", "1M", "c1"},
      {"checkpoint", "c1"},
      {"restore", "c1"},
      {"spec", "--rootless"},
      {"features"},
      {"Run", "RUN", "--run", "run=1", " run"},
      {"state", "run"},
      {"kill", "c1", "create", "exec"},
  };
  for (const char* name : {"runc", "runc.state"}) {
    part(name, ".status", "7");
    part(name, ".stdout", "from runc\n");
  }
  for (const argList& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove(stubs_ + "/runc.calls");
    shimOutcome o = shim(args);
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.out, "from runc\n");
    EXPECT_EQ(o.err, "");
    auto c = calls("runc");
    ASSERT_EQ(c.size(), 1u);
    argList want{kRunc};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(c[0].argv, want);
    EXPECT_EQ(c[0].pid, lastPid_) << "runc runs in the shim's own process";
  }
}

TEST_F(ShimEntry, HandOverKeepsTheEnvironmentOnceByNameAndInheritableDescriptors) {
  std::vector<std::string> env{"A=1", "B=", "ZORV_STUB_DIR=" + stubs_, "A=2", "B=x", "C=3"};
  int kept = ::open("/dev/zero", O_RDONLY);  // inheritable, as an engine may pass one
  int dropped = ::open("/dev/full", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  shimOutcome o = shim({"state", "c1"}, &env);
  ::close(kept);
  ::close(dropped);
  EXPECT_EQ(o.status, 0);
  auto c = calls("runc");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].env, (std::vector<std::string>{"A=1", "B=", "ZORV_STUB_DIR=" + stubs_, "C=3"}));
  bool sawKept = false;
  for (auto& [fd, target] : c[0].fds) {
    EXPECT_NE(target, "/dev/full");
    if (fd == kept) sawKept = target == "/dev/zero";
  }
  EXPECT_TRUE(sawKept);
  EXPECT_NE(std::find(c[0].fds.begin(), c[0].fds.end(), std::pair<int, std::string>{1, tmp_ + "/shim.out"}),
            c[0].fds.end());
}

TEST_F(ShimEntry, RefusalsAndHandOverFailures) {
  std::string bundle = tmp_ + "/b";
  fs::create_directories(bundle);
  kit::replaceFile(bundle + "/config.json", R"({"annotations":{"se.zorv.config-id":"x"}})");
  expectFatal({"run", "c1"}, kRunRefused);
  expectFatal({"--root", "/r", "--systemd-cgroup", "run", "--bundle", bundle, "c1"}, kRunRefused);
  // A --root of run is taken for the command, before create is seen.
  expectFatal({"--root", "run", "create", "--bundle", bundle, "c1"}, kRunRefused);
  EXPECT_FALSE(fs::exists(stubs_ + "/zorv-config-resolve.calls"));

  fs::remove(kRunc);
  expectFatal({"state", "c1"}, "zorv-oci-shim: cannot exec /usr/bin/runc: no such file or directory");
  kit::replaceFile(kRunc, "#!/bin/sh\n", 0644);
  expectFatal({"state", "c1"}, "zorv-oci-shim: cannot exec /usr/bin/runc: permission denied");
}

TEST_F(ShimEntry, RuntimeLogForms) {
  std::string log = tmp_ + "/runtime.log";
  struct testCase {
    argList args;
    const char* form;  // "json", "text", or nullptr: no log written
  };
  const std::vector<testCase> cases = {
      {{"--log", log, "--log-format", "json", "run"}, "json"},
      {{"--log-format=json", "--log=" + log, "run"}, "json"},
      {{"--log", log, "--log-format", "JSON", "run"}, "text"},
      {{"--log", log, "--log-format", "json ", "run"}, "text"},
      {{"--log", log, "--log-format", "json", "--log-format", "", "run"}, "text"},
      {{"--log", log, "--log-format", "", "-log-format=json", "run"}, "json"},
      {{"--log", log, "run"}, "text"},
      {{"--log", log, "-f", "json", "run"}, "text"},
      {{"--log", tmp_ + "/other.log", "--log", log, "run"}, "text"},
      {{"--log", log, "--log=", "run"}, nullptr},
      {{"--log", tmp_ + "/missing/dir/log", "run"}, nullptr},
      {{"run", "--log"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(log);
    shimOutcome o = shim(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kRunRefused + "\n");
    if (!c.form)
      EXPECT_FALSE(fs::exists(log));
    else if (std::string(c.form) == "json")
      expectJsonRecord(kit::readFile(log), kRunRefused);
    else
      EXPECT_EQ(kit::readFile(log), kRunRefused + "\n");
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/other.log")) << "the last --log is runc's";
  EXPECT_FALSE(fs::exists(tmp_ + "/missing"));
}

TEST_F(ShimEntry, MessageTextIsEscapedOnlyInTheJsonRecord) {
  std::string bundle = tmp_ + "/a<b&c>d\"q";
  std::string msg = "zorv-oci-shim: cannot read bundle spec: open " + bundle +
                    "/config.json: no such file or directory";
  expectFatal({"create", "--bundle", bundle, "c1"}, msg);
  std::string log = tmp_ + "/l";
  shim({"--log", log, "--log-format", "json", "create", "--bundle", bundle, "c1"});
  EXPECT_NE(kit::readFile(log).find(R"(a\u003cb\u0026c\u003ed\"q/config.json)"),
            std::string::npos);
}

// Without a stand-in: what the shim hands over is what runc itself answers.
TEST_F(ShimEntry, RealRuncAnswersAsIfCalledDirectly) {
  fs::remove(kRunc);
  ASSERT_EQ(::symlink("/usr/sbin/runc", kRunc.c_str()), 0);
  std::string root = tmp_ + "/runc-root";
  fs::create_directories(root);
  for (const argList& args : std::vector<argList>{{"--root", root, "state", "nosuch"},
                                            {"--root", root, "list", "--format", "json"},
                                            {"--root", root, "delete", "nosuch"},
                                            {"--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    shimOutcome viaShim = shim(args);
    shimOutcome direct = runToEnd(kRunc, args, "direct");
    EXPECT_EQ(viaShim.status, direct.status);
    EXPECT_EQ(viaShim.out, direct.out);
    // runc stamps its error lines with the time; compare what follows the stamp.
    auto unstamped = [](std::string s) {
      for (std::size_t at = s.find("time=\""); at != std::string::npos; at = s.find("time=\"", at + 1)) {
        auto end = s.find('"', at + 6);
        if (end == std::string::npos) break;
        s.replace(at, end + 1 - at, "time=T");
      }
      return s;
    };
    EXPECT_EQ(unstamped(viaShim.err), unstamped(direct.err));
  }
}

}  // namespace
