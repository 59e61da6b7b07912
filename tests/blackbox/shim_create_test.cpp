// create: the bundle's identity resolved and injected into config.json before runc sees it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

class ShimCreate : public shimRig {
 protected:
  void SetUp() override {
    shimRig::SetUp();
    makeBundleDir();
  }

  void resolves(const std::string& stdoutText, int status = 0) {
    part("zorv-config-resolve", ".stdout", stdoutText);
    part("zorv-config-resolve", ".status", std::to_string(status));
  }

};

const char* kPretty = R"({
  "ociVersion": "1.0.2",
  "process": {
    "user": {"uid": 0, "gid": 0},
    "env": ["PATH=/usr/bin:/bin", "ZA=0", "TERM=xterm", "ZA=old"],
    "cwd": "/",
    "args": ["sh", "-c", "echo a<b&c>d"]
  },
  "linux": {"resources": {"memory": {"limit": 18446744073709551615, "swappiness": 1.0}},
            "cpu": {"shares": 1e3}},
  "annotations": {"se.zorv.config-id": "web frontend", "org.example": "x",
                  "se.zorv.injected-keys": "STALE"}
}
)";

TEST_F(ShimCreate, InjectsTheResolvedEnvironmentAndRecordsTheNames) {
  kit::replaceFile(config_, kPretty);
  resolves(R"({"ZB":"2","ZA":"1","EMPTY":null,"Q":"a\"b"})");
  argList args{"--root", "/r", "--log", tmp_ + "/log", "create", "--bundle", bundle_, "--pid-file",
            "/p", "c1"};
  shimOutcome o = shim(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(kit::readFile(config_),
            R"({"annotations":{"org.example":"x","se.zorv.config-id":"web frontend",)"
            R"("se.zorv.injected-keys":"EMPTY,Q,ZA,ZB"},"linux":{"cpu":{"shares":1e3},)"
            R"("resources":{"memory":{"limit":18446744073709551615,"swappiness":1.0}}},)"
            R"("ociVersion":"1.0.2","process":{"args":["sh","-c","echo a\u003cb\u0026c\u003ed"],)"
            R"("cwd":"/","env":["PATH=/usr/bin:/bin","ZA=0","TERM=xterm","ZA=1","EMPTY=",)"
            R"("Q=a\"b","ZB=2"],"user":{"gid":0,"uid":0}}})");
  EXPECT_FALSE(fs::exists(config_ + ".zorv-shim"));

  auto tool = calls("zorv-config-resolve");
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0].argv, (argList{kResolveCmd[0], kResolveCmd[1], kResolveCmd[2], "web frontend"}));
  EXPECT_EQ(tool[0].fds.front(), (std::pair<int, std::string>{0, "/dev/null"}));
  for (auto& [fd, target] : tool[0].fds)
    EXPECT_EQ(target.find("resolver-slots"), std::string::npos) << "slot descriptor inherited";
  EXPECT_TRUE(fs::exists("/run/zorv-sdk/resolver-slots/0"));

  auto runc = handOvers();
  ASSERT_EQ(runc.size(), 1u);
  argList want{kRunc};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(runc[0].argv, want);

  // A second create over the rewritten bundle gives the same document.
  std::string first = kit::readFile(config_);
  EXPECT_EQ(shim(args).status, 0);
  EXPECT_EQ(kit::readFile(config_), first);
}

TEST_F(ShimCreate, RewriteCases) {
  struct testCase {
    const char* config;
    const char* resolved;
    const char* want;
  };
  const std::vector<testCase> cases = {
      {R"({"process":{},"annotations":{"se.zorv.config-id":"i"}})", R"({"Y":"y","X":"x"})",
       R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":"X,Y"},"process":{"env":["X=x","Y=y"]}})"},
      {R"({"process":{"env":["A=0","B=2"]},"annotations":{"se.zorv.config-id":"i"}})",
       R"({"A":"1"})",
       R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":"A"},"process":{"env":["A=1","B=2"]}})"},
      {"{ \"process\" : { \"cwd\" : \"/\" } ,\n \"annotations\":{\"se.zorv.config-id\":\"i\"}}\n",
       "{}",
       R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":""},"process":{"cwd":"/"}})"},
      {R"({"process":{"env":[]},"annotations":{"se.zorv.config-id":"i"}})", "null",
       R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":""},"process":{"env":[]}})"},
      {R"({"process":{"env":["PATH"]},"annotations":{"se.zorv.config-id":"i","a":1,"a":2}})",
       R"({"PATH":"/bin"})",
       R"({"annotations":{"a":2,"se.zorv.config-id":"i","se.zorv.injected-keys":"PATH"},"process":{"env":["PATH","PATH=/bin"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    kit::replaceFile(config_, c.config);
    resolves(c.resolved);
    shimOutcome o = shim({"create", "-b", bundle_, "c1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(kit::readFile(config_), c.want);
  }
}

TEST_F(ShimCreate, BundleSpellingsReachTheSameFile) {
  ASSERT_EQ(::chdir(tmp_.c_str()), 0);
  const std::vector<argList> cases = {
      {"create", "--bundle", "bundle", "c1"},
      {"create", "--bundle=./bundle/", "c1"},
      {"create", "-b", ".//bundle/./", "c1"},
      {"create", "-b", tmp_ + "/x/../bundle", "c1"},
  };
  for (const argList& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    kit::replaceFile(config_, R"({"process":{},"annotations":{"se.zorv.config-id":"i"}})");
    resolves(R"({"K":"v"})");
    EXPECT_EQ(shim(args).status, 0);
    EXPECT_EQ(kit::readFile(config_),
              R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":"K"},"process":{"env":["K=v"]}})");
    EXPECT_EQ(handOvers().back().argv.back(), "c1");
  }
  // Cleaned, the spelling a message names is the file's own.
  expectFatal({"create", "-b", "./nosuch//", "c1"},
              "zorv-oci-shim: cannot read bundle spec: open nosuch/config.json: no such file or "
              "directory");
}

// runc reads config.json from its working directory when no bundle is named, or an empty one.
TEST_F(ShimCreate, BundleDefaultsToTheWorkingDirectory) {
  ASSERT_EQ(::chdir(bundle_.c_str()), 0);
  const std::vector<argList> lines = {
      {"create", "c1"},
      {"create", "--bundle", "", "c1"},
      {"create", "--bundle=", "c1"},
      {"--root", "/r", "create", "--pid-file", "/p", "c1"},
  };
  for (const argList& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    kit::replaceFile(config_, R"({"process":{},"annotations":{"se.zorv.config-id":"i"}})");
    resolves(R"({"K":"v"})");
    fs::remove(stubs_ + "/runc.calls");
    EXPECT_EQ(shim(args).status, 0);
    EXPECT_EQ(kit::readFile(config_),
              R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":"K"},"process":{"env":["K=v"]}})");
    auto runc = handOvers();
    ASSERT_EQ(runc.size(), 1u);
    EXPECT_EQ(argList(runc[0].argv.begin() + 1, runc[0].argv.end()), args);
  }
  // The identities refused in a named bundle are refused here too, before any tool runs.
  fs::remove(stubs_ + "/zorv-config-resolve.calls");
  const std::string hostCli = R"({"process":{},"annotations":{"se.zorv.config-id":"host-cli"}})";
  kit::replaceFile(config_, hostCli);
  expectFatal({"create", "c1"},
              "zorv-oci-shim: bundle spec claims the host-cli identity, which is never granted to "
              "a container");
  EXPECT_EQ(kit::readFile(config_), hostCli);
  EXPECT_FALSE(fs::exists(stubs_ + "/zorv-config-resolve.calls"));
  fs::remove(config_);
  expectFatal({"create", "--bundle=", "c1"},
              "zorv-oci-shim: cannot read bundle spec: open config.json: no such file or directory");
}

TEST_F(ShimCreate, NothingToDoLeavesTheBundleUntouched) {
  struct testCase {
    const char* config;
    argList args;
  };
  // Each would fail if its config.json were read or rewritten: lines runc refuses (it prints
  // its own refusal), and bundles without an identity.
  const std::string b = bundle_;
  const std::vector<testCase> cases = {
      {kPretty, {"create", "c1", "-b"}},
      {kPretty, {"create", "-b", "", "--bundle", b, "c1"}},
      {kPretty, {"create", "-b", b, ""}},
      {kPretty, {"create", "-b", b, "c1", "c2"}},
      {kPretty, {"create", "--no-pivot=maybe", "--bundle", b, "c1"}},
      {kPretty, {"create", "--preserve-fds", "x", "--bundle", b, "c1"}},
      {kPretty, {"create", "--help", "--bundle", b, "c1"}},
      {kPretty, {"--log-format", "xml", "create", "--bundle", b, "c1"}},
      {kPretty, {"--debug=maybe", "create", "--bundle", b, "c1"}},
      {kPretty, {"--bogus", "create", "--bundle", b, "c1"}},
      {kPretty, {"--log", tmp_ + "/l", "-l", "create", "--bundle", b, "c1"}},
      {kPretty, {"--version", "create", "--bundle", b, "c1"}},
      {"{\n  \"process\": {\"env\": [\"A=1\"]}\n}\n", {"create", "--bundle", b, "c1"}},
      {"{\"annotations\": {\"other\": \"x\"}, \"process\": 5}", {"create", "--bundle", b, "c1"}},
      {"{\"annotations\": {\"se.zorv.config-id\": \"\"}}  ", {"create", "--bundle", b, "c1"}},
      {"null", {"create", "--bundle", b, "c1"}},
  };
  // The working directory holds the bundle too: a refused line read from it would show.
  ASSERT_EQ(::chdir(bundle_.c_str()), 0);
  resolves("{\"A\":\"1\"}");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    kit::replaceFile(config_, c.config);
    ::chmod(config_.c_str(), 0640);
    struct stat before {};
    ::stat(config_.c_str(), &before);
    fs::remove(stubs_ + "/runc.calls");
    shimOutcome o = shim(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(kit::readFile(config_), c.config);
    struct stat after {};
    ::stat(config_.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    auto runc = handOvers();
    ASSERT_EQ(runc.size(), 1u);
    EXPECT_EQ(argList(runc[0].argv.begin() + 1, runc[0].argv.end()), c.args);
  }
  EXPECT_FALSE(fs::exists(stubs_ + "/zorv-config-resolve.calls"));
}

TEST_F(ShimCreate, Failures) {
  const std::string spec = bundle_ + "/config.json";
  const std::string resolveFailed = "zorv-oci-shim: cannot resolve this container's configuration: ";
  struct testCase {
    std::string config;  // empty: no config.json
    std::string resolved;
    int status;
    std::string message;
    bool resolverRuns;
  };
  const std::string id = R"("annotations":{"se.zorv.config-id":"i"})";
  const std::vector<testCase> cases = {
      {"", "{}", 0,
       "zorv-oci-shim: cannot read bundle spec: open " + spec + ": no such file or directory",
       false},
      {"[]", "{}", 0, "zorv-oci-shim: cannot read bundle spec: " + spec + " is not valid JSON",
       false},
      {"{\"process\":{}", "{}", 0,
       "zorv-oci-shim: cannot read bundle spec: " + spec + " is not valid JSON", false},
      {R"({"annotations":null})", "{}", 0, "zorv-oci-shim: bundle spec annotations is not an object",
       false},
      {R"({"annotations":"se.zorv.config-id"})", "{}", 0,
       "zorv-oci-shim: bundle spec annotations is not an object", false},
      {R"({"annotations":{"se.zorv.config-id":null}})", "{}", 0,
       "zorv-oci-shim: bundle spec annotation is not a string", false},
      {R"({"annotations":{"se.zorv.config-id":7}})", "{}", 0,
       "zorv-oci-shim: bundle spec annotation is not a string", false},
      {"{" + id + ",\"process\":{}}", "{}", 3,
       resolveFailed +
           "the configuration lookup failed (exit status 3); run 'zorv config' on the host to "
           "see why",
       true},
      {"{" + id + ",\"process\":{}}", R"({"A":1})", 0,
       resolveFailed + "the resolver failed; run 'zorv config' on the host to see why", true},
      {"{" + id + ",\"process\":{}}", "", 0,
       resolveFailed + "the resolver failed; run 'zorv config' on the host to see why", true},
      {"{" + id + "}", "{}", 0, "zorv-oci-shim: bundle spec has no process object", true},
      {"{" + id + ",\"process\":null}", "{}", 0, "zorv-oci-shim: bundle spec has no process object",
       true},
      {"{" + id + ",\"process\":{\"env\":null}}", "{}", 0,
       "zorv-oci-shim: bundle spec process env is not an array", true},
      {"{" + id + ",\"process\":{\"env\":[\"A=1\",{}]}}", "{}", 0,
       "zorv-oci-shim: bundle spec process env is not an array of strings", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(config_);
    if (!c.config.empty()) kit::replaceFile(config_, c.config);
    resolves(c.resolved, c.status);
    fs::remove(stubs_ + "/zorv-config-resolve.calls");
    expectFatal({"create", "--bundle", bundle_, "c1"}, c.message);
    EXPECT_EQ(fs::exists(stubs_ + "/zorv-config-resolve.calls"), c.resolverRuns);
    if (!c.config.empty()) {
      EXPECT_EQ(kit::readFile(config_), c.config);
    }
    EXPECT_FALSE(fs::exists(config_ + ".zorv-shim"));
  }
}

TEST_F(ShimCreate, ResolverAndRewriteFailures) {
  const std::string good = R"({"annotations":{"se.zorv.config-id":"i"},"process":{}})";
  kit::replaceFile(config_, good);
  resolves(R"({"A":"1"})");

  // A mount point cannot be renamed over: the temporary file goes, the old file stays.
  ASSERT_EQ(::mount(config_.c_str(), config_.c_str(), nullptr, MS_BIND, nullptr), 0);
  shimOutcome o = shim({"create", "--bundle", bundle_, "c1"});
  EXPECT_EQ(o.status, 1);
  const std::string tmp = config_ + ".zorv-shim." + std::to_string(lastPid_);
  EXPECT_EQ(o.err, "zorv-oci-shim: cannot write bundle spec: rename " + tmp + " " + config_ +
                       ": device or resource busy\n");
  ASSERT_EQ(::umount(config_.c_str()), 0);
  EXPECT_EQ(kit::readFile(config_), good);
  for (const auto& e : fs::directory_iterator(bundle_))
    EXPECT_EQ(e.path().filename(), "config.json");
  EXPECT_TRUE(handOvers().empty());

  fs::remove(kResolve);
  expectFatal({"create", "--bundle", bundle_, "c1"},
              "zorv-oci-shim: cannot resolve this container's configuration: the configuration "
              "tool could not be started: fork/exec /usr/bin/zorv-config-resolve: no such file "
              "or directory");

  // The tool killed by a signal, and a slot directory that cannot be made: the tool still runs.
  install(kResolve);
  fs::remove_all("/run/zorv-sdk");
  kit::replaceFile("/run/zorv-sdk", "not a directory");
  kit::replaceFile(kResolve, "#!/bin/sh\nkill -9 $$\n", 0755);
  expectFatal({"create", "--bundle", bundle_, "c1"},
              "zorv-oci-shim: cannot resolve this container's configuration: the configuration "
              "lookup failed (signal: killed); run 'zorv config' on the host to see why");
  EXPECT_EQ(kit::readFile(config_), good);
}

}  // namespace
