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
      // run where runc refuses the line: runc answers it.
      {"help", "run"},
      {"run"},
      {"run", "c1", "c2"},
      {"run", ""},
      {"run", "--help", "c1"},
      {"run", "--bogus", "c1"},
      {"run", "-d=maybe", "c1"},
      {"--version", "run", "c1"},
      {"--log", "/l", "--logfile", "/m", "run", "c1"},
      {"--log", "/l", "-l", "run", "c1"},
      {"--debug=maybe", "run", "c1"},
      {"--log-format", "xml", "run", "c1"},
      {"--log-format", "run", "c1"},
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
  kit::replaceFile(bundle + "/config.json", R"({"annotations":{"se.zorv.config-id":"host-cli"}})");
  expectFatal({"run", "c1"}, kRunRefused);
  expectFatal({"--root", "/r", "--systemd-cgroup", "run", "--bundle", bundle, "c1"}, kRunRefused);
  expectFatal({"--debug", "--criu", "run", "run", "c1"}, kRunRefused);
  // run as the value of --root: the command is create, and its bundle is read.
  expectFatal({"--root", "run", "create", "--bundle", bundle, "c1"},
              "zorv-oci-shim: bundle spec claims the host-cli identity, which is never granted to "
              "a container");
  EXPECT_FALSE(fs::exists(stubs_ + "/zorv-config-resolve.calls"));

  fs::remove(kRunc);
  const std::string missing = "zorv-oci-shim: cannot exec /usr/bin/runc: no such file or directory";
  expectFatal({"state", "c1"}, missing);
  // Where runc would refuse the line before it opens its log, the log gets no record.
  const std::string log = tmp_ + "/refused.log";
  for (const argList& args : std::vector<argList>{
           {"--log", log, "--log-format", "xml", "state", "c1"},
           {"--log", log, "--log-format", "JSON", "state", "c1"},
           {"--log", log, "--log-format"},
           {"--log", log, "--logfile", tmp_ + "/other.log", "state", "c1"},
           {"--log", log, "--debug=maybe", "state", "c1"},
           {"--log", log, "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    shimOutcome o = shim(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, missing + "\n");
    EXPECT_FALSE(fs::exists(log));
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/other.log"));
  kit::replaceFile(kRunc, "#!/bin/sh\n", 0644);
  expectFatal({"state", "c1"}, "zorv-oci-shim: cannot exec /usr/bin/runc: permission denied");
}

TEST_F(ShimEntry, RuntimeLogForms) {
  std::string log = tmp_ + "/runtime.log";
  struct testCase {
    argList args;
    // "json", "text", "none": refused with no log written, "runc": runc refuses the line and
    // gets it, the shim writes nothing
    const char* form;
  };
  const std::vector<testCase> cases = {
      {{"--log", log, "--log-format", "json", "run", "c1"}, "json"},
      {{"--log-format=json", "--log=" + log, "run", "c1"}, "json"},
      {{"--log", log, "--log-format", "json", "--log-format", "", "run", "c1"}, "text"},
      {{"--log", log, "--log-format", "", "-log-format=json", "run", "c1"}, "json"},
      {{"--log", log, "--log-format", "text", "run", "c1"}, "text"},
      {{"--log", log, "run", "c1"}, "text"},
      {{"--log", tmp_ + "/other.log", "--log", log, "run", "c1"}, "text"},
      {{"--log", log, "--log=", "run", "c1"}, "none"},
      {{"--log", tmp_ + "/missing/dir/log", "run", "c1"}, "none"},
      {{"--log", log, "--log-format", "JSON", "run", "c1"}, "runc"},
      {{"--log", log, "--log-format", "json ", "run", "c1"}, "runc"},
      {{"--log", log, "-f", "json", "run", "c1"}, "runc"},
      {{"run", "c1", "--log", log}, "runc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(log);
    fs::remove(stubs_ + "/runc.calls");
    shimOutcome o = shim(c.args);
    const std::string form = c.form;
    if (form == "runc") {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(handOvers().size(), 1u);
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kRunRefused + "\n");
    EXPECT_TRUE(handOvers().empty());
    if (form == "none")
      EXPECT_FALSE(fs::exists(log));
    else if (form == "json")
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
