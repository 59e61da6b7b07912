// exec: the injected names recorded in the bundle replayed into a staged process spec.
#include <sys/mount.h>
#include <unistd.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

class ShimExec : public shimRig {
 protected:
  void SetUp() override {
    shimRig::SetUp();
    makeBundleDir();
    process_ = tmp_ + "/process.json";
    bundleSpec(R"({"annotations":{"se.zorv.injected-keys":"A,B,GONE"},)"
               R"("process":{"env":["PATH=/bin","A=1","B=2","C=3","B=two"]}})");
    kit::replaceFile(process_, kProcess);
    stateSays("{\n  \"ociVersion\": \"1.0.2\",\n  \"id\": \"c1\",\n  \"bundle\": \"" + bundle_ +
              "\",\n  \"status\": \"running\"\n}\n");
  }

  void bundleSpec(const std::string& text) { kit::replaceFile(bundle_ + "/config.json", text); }
  void stateSays(const std::string& out, int status = 0, const std::string& err = "") {
    part("runc.state", ".stdout", out);
    part("runc.state", ".status", std::to_string(status));
    part("runc.state", ".stderr", err);
  }

  std::vector<recordedCall> stateCalls() const {
    std::vector<recordedCall> out;
    for (auto& c : calls("runc"))
      if (std::find(c.argv.begin() + 1, c.argv.end(), "state") != c.argv.end()) out.push_back(c);
    return out;
  }

  static constexpr const char* kProcess =
      R"({"terminal":false,"user":{"uid":0,"gid":0},"args":["sh"],"env":["A=0","X=1"],"cwd":"/","n":1.0})";
  std::string process_;
};

TEST_F(ShimExec, StagesTheMergedSpecAndPointsProcessAtIt) {
  argList args{"--root", "/state", "--log", tmp_ + "/log", "--log-format", "json", "exec",
            "--process", process_, "--detach", "--pid-file", "/p", "c1"};
  shimOutcome o = shim(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  auto state = stateCalls();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].argv, (argList{kRunc, "--root", "/state", "state", "c1"}));
  EXPECT_NE(state[0].pid, lastPid_) << "state runs as a child";
  EXPECT_EQ(state[0].fds.front(), (std::pair<int, std::string>{0, "/dev/null"}));

  auto runc = handOvers();
  ASSERT_EQ(runc.size(), 1u);
  const argList& got = runc[0].argv;
  ASSERT_EQ(got.size(), args.size() + 1);
  const std::string& staged = got[9];
  ASSERT_TRUE(staged.starts_with("/proc/self/fd/")) << staged;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i != 8) {
      EXPECT_EQ(got[i + 1], args[i]) << "element " << i << " changed";
    }

  ASSERT_EQ(runc[0].staged.size(), 1u);
  EXPECT_EQ(runc[0].staged[0].first, staged);
  EXPECT_EQ(runc[0].staged[0].second,
            R"({"args":["sh"],"cwd":"/","env":["A=1","X=1","B=two"],"n":1.0,"terminal":false,)"
            R"("user":{"gid":0,"uid":0}})");
  int fd = std::stoi(staged.substr(14));
  EXPECT_NE(std::find(runc[0].inheritable.begin(), runc[0].inheritable.end(), fd),
            runc[0].inheritable.end());
  for (auto& [n, target] : runc[0].fds)
    if (n == fd) {
      EXPECT_TRUE(target.starts_with("/run/#") && target.ends_with(" (deleted)")) << target;
    }

  EXPECT_EQ(kit::readFile(process_), kProcess);
  // Once runc has ended, nothing of the staged spec is left.
  for (auto& e : fs::directory_iterator("/run"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(ShimExec, ArgumentSpellings) {
  struct testCase {
    argList args;
    std::size_t changed;    // index of the element that names the staged spec
    std::string prefix;     // its text before the /proc/self/fd path
    argList stateArgs;
  };
  const std::vector<testCase> cases = {
      {{"exec", "-p", process_, "c1"}, 2, "", {"state", "c1"}},
      {{"exec", "--process=" + process_, "c1"}, 1, "--process=", {"state", "c1"}},
      {{"--root=/s", "exec", "--process", "/other", "--process", process_, "c1"},
       5, "", {"--root", "/s", "state", "c1"}},
      {{"--root", "/s", "--root", "/t", "exec", "-p=/x", "-p", process_, "c1"},
       7, "", {"--root", "/t", "state", "c1"}},
      {{"-root", "/s", "exec", "--tty", "-e", "A=1", "-p=" + process_, "c1"},
       6, "-p=", {"--root", "/s", "state", "c1"}},
      // An empty root is runc's working directory, for the exec and the lookup alike.
      {{"--root=", "exec", "-p", process_, "--tty", "c1"}, 3, "", {"--root", "", "state", "c1"}},
      // The first operand is the container; the rest is a command --process replaces.
      {{"exec", "-p", process_, "c1", "c2"}, 2, "", {"state", "c1"}},
      {{"exec", "-p", process_, "c1", "-p", "/other"}, 2, "", {"state", "c1"}},
      {{"exec", "-p", process_, "--", "c1"}, 2, "", {"state", "c1"}},
      {{"--log", "exec", "--log-format", "text", "exec", "-p", process_, "c1"},
       6, "", {"state", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(stubs_ + "/runc.calls");
    shimOutcome o = shim(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    auto state = stateCalls();
    ASSERT_EQ(state.size(), 1u);
    argList wantState{kRunc};
    wantState.insert(wantState.end(), c.stateArgs.begin(), c.stateArgs.end());
    EXPECT_EQ(state[0].argv, wantState);
    auto runc = handOvers();
    ASSERT_EQ(runc.size(), 1u);
    argList got(runc[0].argv.begin() + 1, runc[0].argv.end());
    ASSERT_EQ(got.size(), c.args.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i == c.changed)
        EXPECT_TRUE(got[i].starts_with(c.prefix + "/proc/self/fd/")) << got[i];
      else
        EXPECT_EQ(got[i], c.args[i]);
    }
    ASSERT_EQ(runc[0].staged.size(), 1u);
    EXPECT_NE(runc[0].staged[0].second.find(R"("env":["A=1","X=1","B=two"])"), std::string::npos);
  }
}

TEST_F(ShimExec, ReplayIntoSpecsWithoutOrWithEmptyEnv) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"args":["sh"]})", R"({"args":["sh"],"env":["A=1","B=two"]})"},
      {R"({"env":[],"args":["sh"]})", R"({"args":["sh"],"env":["A=1","B=two"]})"},
      {"null", R"({"env":["A=1","B=two"]})"},
      {R"({"env":["B=mine","PATH"],"env":["B=x","B=y"]})", R"({"env":["B=x","B=two","A=1"]})"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    kit::replaceFile(process_, in);
    fs::remove(stubs_ + "/runc.calls");
    EXPECT_EQ(shim({"exec", "--process", process_, "c1"}).status, 0);
    auto runc = handOvers();
    ASSERT_EQ(runc.size(), 1u);
    ASSERT_EQ(runc[0].staged.size(), 1u);
    EXPECT_EQ(runc[0].staged[0].second, want);
  }
}

TEST_F(ShimExec, NothingToReplayPassesThrough) {
  struct testCase {
    const char* bundleSpec;  // nullptr: keep the fixture's
    argList args;
    bool stateRuns;
  };
  const std::string missing = tmp_ + "/no-such-process.json";
  const std::vector<testCase> cases = {
      // Lines runc refuses: no container id, a value eating it, values runc does not take.
      {nullptr, {"exec", "--process", process_, "-d"}, false},
      {nullptr, {"exec", "-p", process_, "--detach"}, false},
      {nullptr, {"exec", "--process", process_, "--cwd", "c1"}, false},
      {nullptr, {"exec", "--process", process_, "--tty=maybe", "c1"}, false},
      {nullptr, {"exec", "-p", process_, ""}, false},
      {nullptr, {"exec", "-p", process_, "-h", "c1"}, false},
      {nullptr, {"--debug=maybe", "exec", "-p", process_, "c1"}, false},
      {nullptr, {"--log-format", "xml", "exec", "-p", process_, "c1"}, false},
      {nullptr, {"exec", "c1", "sh"}, false},
      {nullptr, {"exec", "--process", "", "c1"}, false},
      {nullptr, {"exec", "--process=", "c1"}, false},
      {nullptr, {"exec", "c1", "--process"}, false},
      {nullptr, {"exec", "c1", "ps", "-p", "1"}, false},
      {nullptr, {"exec", "-p", process_, "--process", process_, "c1"}, false},
      {R"({"process":{"env":["A=1"]}})", {"exec", "--process", missing, "c1"}, true},
      {R"({"annotations":{}})", {"exec", "-p", missing, "c1"}, true},
      {R"({"annotations":{"se.zorv.injected-keys":""}})", {"exec", "-p", missing, "c1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.bundleSpec) bundleSpec(c.bundleSpec);
    fs::remove(stubs_ + "/runc.calls");
    shimOutcome o = shim(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(stateCalls().size(), c.stateRuns ? 1u : 0u);
    auto runc = handOvers();
    ASSERT_EQ(runc.size(), 1u);
    EXPECT_EQ(argList(runc[0].argv.begin() + 1, runc[0].argv.end()), c.args);
    EXPECT_TRUE(runc[0].staged.empty());
  }
}

TEST_F(ShimExec, Failures) {
  const std::string locate = "zorv-oci-shim: exec: cannot locate the container's bundle: ";
  const std::string spec = bundle_ + "/config.json";
  struct testCase {
    std::function<void()> setUp;
    argList args;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {[] {}, {"exec", "-p", process_, "--", "-d"},
       "zorv-oci-shim: exec: the last argument is not a container id"},
      {[&] { stateSays("", 1, "container \"c1\" does not exist\n"); }, {"exec", "-p", process_, "c1"},
       locate + "exit status 1: container \"c1\" does not exist"},
      {[&] { stateSays("{}", 2, " \n\tlevel=error msg=\"x\"\n\n"); }, {"exec", "-p", process_, "c1"},
       locate + "exit status 2: level=error msg=\"x\""},
      {[&] { stateSays("", 4); }, {"exec", "-p", process_, "c1"}, locate + "exit status 4"},
      {[&] { stateSays(std::string(17 << 20, ' ')); }, {"exec", "-p", process_, "c1"},
       locate + "runtime state output passed 16 MiB"},
      {[&] { stateSays("not json"); }, {"exec", "-p", process_, "c1"},
       locate + "runtime state output is not valid JSON"},
      {[&] { stateSays(R"({"bundle":42})"); }, {"exec", "-p", process_, "c1"},
       locate + "runtime state output is not valid JSON"},
      {[&] { stateSays(R"({"id":"c1","status":"running"})"); }, {"exec", "-p", process_, "c1"},
       locate + "runtime state carries no bundle path"},
      {[&] { stateSays(R"({"bundle":")" + tmp_ + R"(/elsewhere"})"); },
       {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: exec: cannot read bundle spec: open " + tmp_ +
           "/elsewhere/config.json: no such file or directory"},
      {[&] { bundleSpec("{"); }, {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: exec: cannot read bundle spec: " + spec + " is not valid JSON"},
      {[&] { bundleSpec(R"({"annotations":[]})"); }, {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: bundle spec annotations is not an object"},
      {[&] { bundleSpec(R"({"annotations":{"se.zorv.injected-keys":null}})"); },
       {"exec", "-p", process_, "c1"}, "zorv-oci-shim: bundle spec annotation is not a string"},
      {[&] { bundleSpec(R"({"annotations":{"se.zorv.injected-keys":"A"}})"); },
       {"exec", "-p", process_, "c1"}, "zorv-oci-shim: bundle spec has no process object"},
      {[&] { bundleSpec(R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":"A=1"}})"); },
       {"exec", "-p", process_, "c1"}, "zorv-oci-shim: bundle spec process env is not an array"},
      {[&] { bundleSpec(R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":[1]}})"); },
       {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: bundle spec process env is not an array of strings"},
      {[&] { bundleSpec(R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":["B=1"]}})"); },
       {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: exec: the container's injected environment is absent from its bundle spec"},
      {[] {}, {"exec", "-p", "no/such.json", "c1"},
       "zorv-oci-shim: cannot read exec process spec: open no/such.json: no such file or "
       "directory"},
      {[&] { kit::replaceFile(process_, "[\"sh\"]"); }, {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: cannot read exec process spec: " + process_ + " is not valid JSON"},
      {[&] { kit::replaceFile(process_, R"({"env":{}})"); }, {"exec", "-p", process_, "c1"},
       "zorv-oci-shim: exec process spec env is not an array"},
      {[&] { kit::replaceFile(process_, R"({"env":["A=1",null]})"); },
       {"exec", "-p", process_, "c1"}, "zorv-oci-shim: exec process spec env is not an array of strings"},
      {[&] { fs::remove(kRunc); }, {"exec", "-p", process_, "c1"},
       locate + "fork/exec /usr/bin/runc: no such file or directory"},
  };
  const std::string goodBundle = kit::readFile(spec);
  const std::string goodState = kit::readFile(stubs_ + "/runc.state.stdout");
  for (const auto& c : cases) {
    bundleSpec(goodBundle);
    kit::replaceFile(process_, kProcess);
    stateSays(goodState);
    install(kRunc);
    c.setUp();
    const std::string processBefore = kit::readFile(process_);
    expectFatal(c.args, c.message);
    EXPECT_EQ(kit::readFile(process_), processBefore);
  }
}

TEST_F(ShimExec, StagingNeedsUnnamedFilesInRun) {
  // A file system that cannot hold unnamed temporary files.
  ASSERT_EQ(::mount("zorv-sysfs", "/run", "sysfs", 0, nullptr), 0);
  expectFatal({"exec", "-p", process_, "c1"},
              "zorv-oci-shim: cannot stage exec spec: operation not supported");
}

}  // namespace
