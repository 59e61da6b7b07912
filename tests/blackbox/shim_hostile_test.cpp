// The shim under what an attacker or an unlucky operator hands it: shims killed in the middle
// of lookups, stop requests, hostile bundle directories, tool output that would break later
// steps, standard error nobody reads, and documents nested as deep as allowed.
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;
using namespace std::chrono_literals;

const std::string kResolveFailed = "zorv-oci-shim: cannot resolve this container's configuration: ";
const std::string kGood = R"({"annotations":{"se.zorv.config-id":"i"},"process":{"env":["K=0"]}})";

class ShimHostile : public shimRig {
 protected:
  void SetUp() override {
    shimRig::SetUp();
    makeBundleDir();
    kit::replaceFile(config_, kGood);
    part("zorv-config-resolve", ".stdout", R"({"A":"1"})");
  }

  void TearDown() override {
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // A shim left running; its streams go to files of its own.
  pid_t start(const argList& args) {
    const std::string n = std::to_string(started_.size());
    pid_t pid = -1;
    try {
      pid = shimRig::start(ZORV_SHIM_BINARY, args, "bg" + n, nullptr, true).release();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    started_.push_back(pid);
    return pid;
  }

  int reap(pid_t pid) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    std::erase(started_, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Waits (generously) for something that must happen.
  static bool eventually(const std::function<bool()>& f) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (f()) return true;
    return f();
  }

  // Whether the run of the stand-in with this pid has ended: its census lock is free.
  bool toolGone(long pid) {
    common::uniqueFd fd(::open((stubs_ + "/zorv-config-resolve.live/" + std::to_string(pid)).c_str(),
                               O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  void hungTool() {
    part("zorv-config-resolve", ".sleep", "3600");
    part("zorv-config-resolve", ".census", "");
  }

  // Shims started from here see this many processors, and so this many slots.
  static void useProcessors(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &few), ++taken;
    ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
  }

  std::vector<pid_t> started_;
};

TEST_F(ShimHostile, KilledShimsTakeTheirToolsWithThem) {
  useProcessors(2);
  hungTool();
  constexpr std::size_t kShims = 6;
  std::vector<pid_t> shims;
  for (std::size_t i = 0; i < kShims; ++i) shims.push_back(start({"create", "--bundle", bundle_, "c1"}));
  // Each shim is killed once its tool runs; a killed shim's slot lets the next tool start.
  std::size_t killed = 0;
  while (killed < kShims) {
    ASSERT_TRUE(eventually([&] { return calls("zorv-config-resolve").size() > killed; }))
        << killed << " tools started";
    for (const recordedCall& c : calls("zorv-config-resolve")) {
      auto shim = std::find(started_.begin(), started_.end(), static_cast<pid_t>(c.ppid));
      if (shim == started_.end()) continue;
      pid_t p = *shim;
      ::kill(p, SIGKILL);
      EXPECT_EQ(reap(p), 128 + SIGKILL);
      ++killed;
    }
  }
  auto tools = calls("zorv-config-resolve");
  ASSERT_EQ(tools.size(), kShims);
  int most = 0;
  for (const recordedCall& c : tools) {
    most = std::max(most, c.live);
    EXPECT_TRUE(eventually([&] { return toolGone(c.pid); })) << "tool " << c.pid << " outlived its shim";
  }
  EXPECT_LE(most, 2) << "more tools ran at once than there are slots";
  EXPECT_EQ(kit::readFile(config_), kGood);
  EXPECT_TRUE(handOvers().empty());
}

TEST_F(ShimHostile, StopRequestsKillTheToolAndAreReported) {
  hungTool();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(stubs_ + "/zorv-config-resolve.calls");
    std::string log = tmp_ + "/log";
    fs::remove(log);
    const std::string err = tmp_ + "/bg" + std::to_string(started_.size()) + ".err";
    pid_t shim = start({"--log", log, "--log-format", "json", "create", "--bundle", bundle_, "c1"});
    ASSERT_TRUE(eventually([&] { return !calls("zorv-config-resolve").empty(); }));
    ::kill(shim, sig);
    EXPECT_EQ(reap(shim), 1);
    const std::string msg = kResolveFailed + "the configuration lookup was interrupted by " +
                            (sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    EXPECT_EQ(kit::readFile(err), msg + "\n");
    expectJsonRecord(kit::readFile(log), msg);
    EXPECT_TRUE(eventually([&] { return toolGone(calls("zorv-config-resolve")[0].pid); }));
  }
  EXPECT_EQ(kit::readFile(config_), kGood);
  EXPECT_TRUE(handOvers().empty());
}

TEST_F(ShimHostile, StopRequestWhileWaitingForASlot) {
  useProcessors(2);
  fs::create_directories("/run/zorv-sdk/resolver-slots");
  std::vector<common::uniqueFd> held;
  for (const char* n : {"0", "1"}) {
    held.emplace_back(::open((std::string("/run/zorv-sdk/resolver-slots/") + n).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
  }
  std::string log = tmp_ + "/log";
  pid_t shim = start({"--log", log, "create", "--bundle", bundle_, "c1"});
  // Waiting: its home slot's file is open.
  const std::string home = "/run/zorv-sdk/resolver-slots/" + std::to_string(shim % 2);
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : kit::openFds(shim))
      if (f.target == home) return true;
    return false;
  }));
  std::this_thread::sleep_for(50ms);  // let it reach the wait itself; either way it must end
  ::kill(shim, SIGTERM);
  EXPECT_EQ(reap(shim), 1);
  EXPECT_EQ(kit::readFile(log), kResolveFailed + "the configuration lookup was interrupted by SIGTERM\n");
  EXPECT_FALSE(fs::exists(stubs_ + "/zorv-config-resolve.calls")) << "the tool ran";
}

TEST_F(ShimHostile, RefusedIdentitiesAndVariableNames) {
  struct testCase {
    std::string identity;
    std::string resolved;
    std::string message;
    bool toolRuns;
  };
  const std::string badName = "the resolver returned the variable name %s, which cannot be "
                              "injected (a name must be non-empty and hold no \"=\" or \",\"); "
                              "run 'zorv config' on the host to see why";
  auto named = [&](const std::string& q) {
    std::string m = badName;
    return kResolveFailed + m.replace(m.find("%s"), 2, q);
  };
  const std::vector<testCase> cases = {
      {"host-cli", R"({"A":"1"})",
       "zorv-oci-shim: bundle spec claims the host-cli identity, which is never granted to a container",
       false},
      {"--schema-dir=/elsewhere", R"({"A":"1"})",
       "zorv-oci-shim: bundle spec identity \"--schema-dir=/elsewhere\" begins with \"-\", which "
       "the configuration tool would take for an option",
       false},
      {"i", R"({"B":"1","A=B":"2","Z,":"3"})", named(R"("A=B")"), true},
      {"i", R"({"B":"1","Z,Y":"3"})", named(R"("Z,Y")"), true},
      {"i", R"({"":"1","B":"2"})", named(R"("")"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + " " + c.resolved);
    const std::string config = R"({"annotations":{"se.zorv.config-id":)" + jsonString(c.identity) +
                               R"(},"process":{}})";
    kit::replaceFile(config_, config);
    part("zorv-config-resolve", ".stdout", c.resolved);
    fs::remove(stubs_ + "/zorv-config-resolve.calls");
    expectFatal({"create", "--bundle", bundle_, "c1"}, c.message);
    EXPECT_EQ(fs::exists(stubs_ + "/zorv-config-resolve.calls"), c.toolRuns);
    EXPECT_EQ(kit::readFile(config_), config);
  }
  // Other spellings of the reserved name are ordinary identities, as at the gate.
  for (const char* id : {"HOST-CLI", "host-cli ", "x-"}) {
    kit::replaceFile(config_, R"({"annotations":{"se.zorv.config-id":")" + std::string(id) +
                                    R"("},"process":{}})");
    part("zorv-config-resolve", ".stdout", R"({"A":"1"})");
    EXPECT_EQ(shim({"create", "--bundle", bundle_, "c1"}).status, 0) << id;
  }
}

TEST_F(ShimHostile, OutputPastSixteenMebibytesKillsTheTool) {
  part("zorv-config-resolve", ".stdout", "{\"A\":\"" + std::string(17 << 20, 'x') + "\"}");
  expectFatal({"create", "--bundle", bundle_, "c1"},
              kResolveFailed + "the configuration tool was killed: its output passed 16 MiB; run "
                               "'zorv config' on the host to see why");
  EXPECT_EQ(kit::readFile(config_), kGood);
}

TEST_F(ShimHostile, PlantedTemporaryNamesAreNeverWrittenThrough) {
  const std::string outside = tmp_ + "/outside";
  kit::replaceFile(outside, "precious");
  struct testCase {
    const char* what;
    std::function<void()> plant;
  };
  const std::string fixed = config_ + ".zorv-shim";
  const std::vector<testCase> cases = {
      {"link out of the bundle", [&] { ASSERT_EQ(::symlink(outside.c_str(), fixed.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(fixed.c_str(), 0600), 0); }},
      {"fifo under a numbered name", [&] { ASSERT_EQ(::mkfifo((fixed + ".1").c_str(), 0600), 0); }},
      {"link under a numbered name",
       [&] { ASSERT_EQ(::symlink(outside.c_str(), (fixed + ".2").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(bundle_)) fs::remove(e.path());
    kit::replaceFile(config_, kGood);
    c.plant();
    shimOutcome o = shim({"create", "--bundle", bundle_, "c1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(kit::readFile(outside), "precious");
    EXPECT_NE(kit::readFile(config_).find("se.zorv.injected-keys"), std::string::npos);
  }
  // What a killed shim left is cleaned up by the next create.
  for (const auto& e : fs::directory_iterator(bundle_)) fs::remove(e.path());
  kit::replaceFile(config_, kGood);
  kit::replaceFile(fixed + ".4242", "half a docu");
  EXPECT_EQ(shim({"create", "--bundle", bundle_, "c1"}).status, 0);
  EXPECT_FALSE(fs::exists(fixed + ".4242"));
}

// A live writer's file at the shim's own temporary name (one in another pid namespace, say):
// created exclusively, the shim's file can never be that one, so it refuses rather than
// write through it or rename it over config.json.
TEST_F(ShimHostile, AFileHeldAtTheShimsOwnTemporaryNameIsNeverOpened) {
  // The shim gets the pid of the shell that execs it once the file is planted.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  common::uniqueFd shellIn(pipeFds[0]), go(pipeFds[1]);
  common::uniqueFd err(openForChild(tmp_ + "/held.err", O_WRONLY | O_CREAT | O_TRUNC));
  launchSpec spec;
  spec.argv = {"/bin/sh", "-c", R"(read go <&3; exec 3<&-; exec "$0" "$@")", ZORV_SHIM_BINARY,
               "create", "--bundle", bundle_, "c1"};
  spec.fds = {{1, err.get()}, {2, err.get()}, {3, shellIn.get()}};
  child shimRun = launch(spec);
  const std::string name = config_ + ".zorv-shim." + std::to_string(shimRun.pid());
  kit::replaceFile(name, "someone else's");
  common::uniqueFd planted(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(planted.get(), LOCK_EX), 0);
  struct stat before {};
  ASSERT_EQ(::stat(config_.c_str(), &before), 0);
  ASSERT_EQ(::write(go.get(), "\n", 1), 1);
  // A shim that opened the planted file waits here for its lock.
  std::optional<int> ended = shimRun.wait(20s);
  EXPECT_TRUE(ended) << "the shim waits for the planted file's lock";
  ::flock(planted.get(), LOCK_UN);
  int status = exitCode(ended ? *ended : shimRun.wait());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(kit::readFile(tmp_ + "/held.err"),
            "zorv-oci-shim: cannot write bundle spec: open " + name + ": file exists\n");
  char content[64];
  ssize_t n = ::pread(planted.get(), content, sizeof content, 0);
  EXPECT_EQ(std::string(content, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "someone else's");
  EXPECT_EQ(kit::readFile(name), "someone else's");
  struct stat after {};
  ASSERT_EQ(::stat(config_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(kit::readFile(config_), kGood);
  EXPECT_TRUE(handOvers().empty());
}

TEST_F(ShimHostile, RewriteKeepsModeAndOwner) {
  ASSERT_EQ(::chown(config_.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  EXPECT_EQ(shim({"create", "--bundle", bundle_, "c1"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_NE(kit::readFile(config_).find("se.zorv.injected-keys"), std::string::npos);
}

TEST_F(ShimHostile, ConcurrentCreatesOnOneBundleBothCompleteAndReadersSeeWholeFiles) {
  // About 5 MB, so that a write takes long enough to be caught half done.
  std::string env;
  for (int i = 0; i < 50000; ++i) env += (i ? ",\"" : "\"") + std::string("V") + std::to_string(i) + "=" + std::string(90, 'v') + "\"";
  const std::string big = R"({"annotations":{"se.zorv.config-id":"i"},"process":{"env":[)" + env + "]}}";
  kit::replaceFile(config_, big);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      value v;
      if (common::json::parse(kit::readFile(config_), v).failed() || !v.isObject()) ++torn;
      ++reads;
    }
  });
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    kit::replaceFile(config_ + ".new", big);
    fs::rename(config_ + ".new", config_);
    pid_t a = start({"create", "--bundle", bundle_, "c1"});
    pid_t b = start({"create", "--bundle", bundle_, "c2"});
    failed += reap(a) != 0;
    failed += reap(b) != 0;
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << kit::readFile(tmp_ + "/bg1.err");
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (const auto& e : fs::directory_iterator(bundle_))
    EXPECT_EQ(e.path().filename(), "config.json");
}

TEST_F(ShimHostile, StandardErrorNobodyReadsStillEndsInTheLogWithStatusOne) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  std::string log = tmp_ + "/log";
  launchSpec spec;
  spec.argv = {ZORV_SHIM_BINARY, "--log", log, "--log-format", "json", "run", "c1"};
  spec.fds = {{2, p[1]}};
  child shimRun = launch(spec);
  ::close(p[1]);
  int st = shimRun.wait();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  expectJsonRecord(kit::readFile(log),
                   "zorv-oci-shim: `runc run` is not supported by the ZORV runtime; use create + start");

  // runc, after a create that ran the tool, and the tool itself start with what a plain
  // pass-through hands runc: nothing more ignored or blocked than the shim was given.
  EXPECT_EQ(shim({"list"}).status, 0);
  auto plain = handOvers();
  ASSERT_EQ(plain.size(), 1u);
  fs::remove(stubs_ + "/runc.calls");
  EXPECT_EQ(shim({"create", "--bundle", bundle_, "c1"}).status, 0);
  auto runc = handOvers();
  auto tool = calls("zorv-config-resolve");
  ASSERT_EQ(runc.size(), 1u);
  ASSERT_EQ(tool.size(), 1u);
  for (const recordedCall* c : {&runc[0], &tool[0]}) {
    EXPECT_EQ(c->sigIgn, plain[0].sigIgn);
    EXPECT_EQ(c->sigBlk, plain[0].sigBlk);
  }
  EXPECT_EQ(std::stoull(plain[0].sigIgn, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ShimHostile, DocumentsNestedToTheLimitOnASmallStack) {
  constexpr int kDepth = 9990;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += i % 2 ? "[" : R"({"a":)";
  deep += "1";
  for (int i = kDepth - 1; i >= 0; --i) deep += i % 2 ? "]" : "}";
  kit::replaceFile(config_, R"({"annotations":{"se.zorv.config-id":"i"},"deep":)" + deep +
                                  R"(,"process":{}})");
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &before), 0);
  rlimit small = before;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &small), 0);
  shimOutcome o = shim({"create", "--bundle", bundle_, "c1"});
  ::setrlimit(RLIMIT_STACK, &before);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(handOvers().size(), 1u);
  EXPECT_EQ(kit::readFile(config_),
            R"({"annotations":{"se.zorv.config-id":"i","se.zorv.injected-keys":"A"},"deep":)" + deep +
                R"(,"process":{"env":["A=1"]}})");
}

}  // namespace
