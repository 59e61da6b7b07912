// Tests of the resolver slots and the resolve tool's run.
#include "shim/resolver.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::uniqueFd;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string fdTarget(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-slots.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    limits_.slotDir = dir_ + "/run/zorv-sdk/resolver-slots";
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string slotPath(unsigned i) const { return limits_.slotDir + "/" + std::to_string(i); }

  // Another open file of the slot, locked: the kernel treats it like another shim's hold.
  uniqueFd hold(unsigned i) {
    fs::create_directories(limits_.slotDir);
    uniqueFd fd(::open(slotPath(i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "slot " << i << " already held";
    return fd;
  }

  bool busy(unsigned i) {
    uniqueFd fd(::open(slotPath(i).c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  }

  // A separate process holding slot i, as flock(1) does it.
  pid_t holdInProcess(unsigned i) {
    fs::create_directories(limits_.slotDir);
    std::string path = slotPath(i);
    const char* argv[] = {"flock", "--no-fork", path.c_str(), "sleep", "600", nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "flock", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    children_.push_back(pid);
    while (!busy(i)) std::this_thread::sleep_for(5ms);
    return pid;
  }

  // Runs takeResolverSlot on another thread and returns once that thread is blocked in the
  // waiting flock (its pass over the slots is over).
  std::future<uniqueFd> takeBlocked() {
    auto tid = std::make_shared<std::promise<pid_t>>();
    auto tidKnown = tid->get_future();
    auto taken = std::async(std::launch::async, [this, tid] {
      tid->set_value(::gettid());
      return shim::takeResolverSlot(limits_);
    });
    std::string syscallFile = "/proc/self/task/" + std::to_string(tidKnown.get()) + "/syscall";
    for (;;) {
      // flock(fd, LOCK_EX): syscall 73 with 0x2 as its second argument.
      std::istringstream line(slurp(syscallFile));
      std::string nr, fd, op;
      line >> nr >> fd >> op;
      if (nr == "73" && op == "0x2") break;
      if (taken.wait_for(1ms) == std::future_status::ready) break;
    }
    return taken;
  }

  std::string tool(const std::string& body) {
    std::string p = dir_ + "/tool" + std::to_string(tools_++);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    limits_.tool = p;
    return p;
  }

  std::string dir_;
  shim::resolverLimits limits_;
  std::vector<pid_t> children_;
  int tools_ = 0;
};

TEST_F(Slots, TakesTheNextFreeSlotAndLetsGoOfTheBusyHome) {
  limits_.slots = 4;
  limits_.pid = 8;  // home slot 0
  uniqueFd other = hold(0);
  uniqueFd got = shim::takeResolverSlot(limits_);
  ASSERT_TRUE(got);
  EXPECT_EQ(fdTarget(got.get()), slotPath(1));
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == slotPath(0)) {
      EXPECT_EQ(std::stoi(e.path().filename()), other.get()) << "home slot's file left open";
    }
  }
  EXPECT_FALSE(fs::exists(slotPath(2))) << "slots past the taken one are not opened";
}

TEST_F(Slots, CreatesPrivateDirectoriesAndCloseOnExecFiles) {
  uniqueFd got = shim::takeResolverSlot(limits_);
  ASSERT_TRUE(got);
  EXPECT_EQ(::fcntl(got.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat(fdTarget(got.get()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
  for (std::string d : {"/run", "/run/zorv-sdk", "/run/zorv-sdk/resolver-slots"}) {
    ASSERT_EQ(::stat((dir_ + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777 & ~0700u, 0u) << d;
  }
}

TEST_F(Slots, AllBusyWaitsOnTheHomeSlotOnly) {
  limits_.slots = 8;
  limits_.pid = 803;  // home slot 3
  std::vector<uniqueFd> held;
  for (unsigned i = 0; i < 8; ++i) held.push_back(hold(i));
  auto taken = takeBlocked();
  held[0].reset();
  EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "took a slot that was not home";
  EXPECT_FALSE(busy(0));
  held[3].reset();
  uniqueFd got = taken.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(fdTarget(got.get()), slotPath(3));
}

TEST_F(Slots, KilledHolderFreesItsSlotAtOnce) {
  limits_.slots = 2;
  limits_.pid = 2;  // home slot 0
  pid_t holder = holdInProcess(0);
  uniqueFd other = hold(1);
  auto taken = takeBlocked();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  uniqueFd got = taken.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(fdTarget(got.get()), slotPath(0));
}

TEST_F(Slots, OpenFailureEndsThePass) {
  limits_.slots = 8;
  fs::create_directories(slotPath(2));  // a directory cannot be opened read-write

  limits_.pid = 5;  // home slot 5 is never reached: no slot, and no wait
  uniqueFd h0 = hold(0), h1 = hold(1);
  EXPECT_FALSE(shim::takeResolverSlot(limits_));

  limits_.pid = 1;  // home slot 1 was found busy before the failure: wait on it
  auto taken = takeBlocked();
  EXPECT_EQ(taken.wait_for(0ms), std::future_status::timeout);
  h1.reset();
  uniqueFd got = taken.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(fdTarget(got.get()), slotPath(1));
}

TEST_F(Slots, UncreatableDirectoryStillRunsTheTool) {
  std::ofstream(dir_ + "/file") << "x";
  limits_.slotDir = dir_ + "/file/slots";
  EXPECT_FALSE(shim::takeResolverSlot(limits_));
  std::string marker = dir_ + "/ran";
  tool("touch " + marker + "; echo '{\"A\":\"1\"}'");
  auto r = shim::resolve("id", limits_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (shim::envValues{{"A", "1"}}));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(SlotCount, FollowsTheAffinitySetWithAFloorOfTwo) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  std::vector<std::size_t> sizes{1, 2};
  if (cpus.size() >= 3) sizes.push_back(3);
  if (cpus.size() >= 8) sizes.push_back(8);
  for (std::size_t n : sizes) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t k = 0; k < n; ++k) CPU_SET(cpus[k], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(100);
      ::_exit(static_cast<int>(shim::slotsFromAffinity()));
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), static_cast<int>(std::max<std::size_t>(n, 2))) << n << " cpus";
  }
}

using Resolve = Slots;

TEST_F(Resolve, RunsTheToolWithItsCommandLineAndNoSlotDescriptor) {
  std::string out = dir_ + "/seen";
  tool("{ printf '%s|' \"$0\" \"$@\"; readlink /proc/$$/fd/0; ls -l /proc/$$/fd; } > " + out +
       "; echo '{\"A\":\"1\",\"B\":null}'");
  auto r = shim::resolve("id with space", limits_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (shim::envValues{{"A", "1"}, {"B", ""}}));
  std::string seen = slurp(out);
  EXPECT_TRUE(seen.starts_with(limits_.tool +
                               "|--schema-dir|/opt/zorv-sdk/schema/modules|id with space|/dev/null\n"))
      << seen;
  EXPECT_EQ(seen.find("resolver-slots"), std::string::npos) << seen;
  for (unsigned i = 0; i < 2; ++i) EXPECT_FALSE(busy(i)) << "slot " << i << " still held";
}

TEST_F(Resolve, OutcomesOfTheRun) {
  struct testCase {
    const char* body;
    std::optional<shim::envValues> want;
    std::string error;
  };
  const std::string lookupFailed = "the configuration lookup failed (";
  const std::string seeWhy = "); run 'zorv config' on the host to see why";
  const std::string badOutput = "the resolver failed; run 'zorv config' on the host to see why";
  const testCase cases[] = {
      {"echo null", shim::envValues{}, ""},
      {"echo '{}'", shim::envValues{}, ""},
      {"printf '{\"A\":\"1\",\"A\":\"2\",\"a\":\"\\\\u003c\"}'", shim::envValues{{"A", "2"}, {"a", "<"}}, ""},
      {"echo '{\"A\":1}'", std::nullopt, badOutput},
      {"echo '{\"A\":[\"x\"]}'", std::nullopt, badOutput},
      {"echo '[]'", std::nullopt, badOutput},
      {"echo '\"s\"'", std::nullopt, badOutput},
      {"true", std::nullopt, badOutput},
      {"echo '{\"A\":\"1\"'", std::nullopt, badOutput},
      {"echo secret >&2; echo '{}'; exit 3", std::nullopt, lookupFailed + "exit status 3" + seeWhy},
      {"echo '{}'; kill -9 $$", std::nullopt, lookupFailed + "signal: killed" + seeWhy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tool(c.body);
    auto r = shim::resolve("id", limits_);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  limits_.tool = dir_ + "/missing";
  auto missing = shim::resolve("id", limits_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the configuration tool could not be started: fork/exec " + dir_ +
                                 "/missing: no such file or directory");
}

TEST_F(Resolve, HungToolIsKilledAtTheDeadline) {
  limits_.deadline = 300ms;
  // Only the kill at the deadline closes the tool's output before the wait for it runs out.
  limits_.outputWait = 1h;
  std::string pidFile = dir_ + "/pid";
  tool("echo $$ > " + pidFile + "; exec sleep 600");
  auto run = std::async(std::launch::async, [&] { return shim::resolve("id", limits_); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the tool was not killed";
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the configuration lookup did not finish within 300ms, most likely because too many "
            "containers are starting at once; retry with 'zorv start'");
  pid_t pid = std::stoi(slurp(pidFile));
  EXPECT_NE(::kill(pid, 0), 0) << "the tool outlived the lookup";
  EXPECT_FALSE(busy(0));
}

TEST_F(Resolve, StreamsHeldOpenByALeftoverProcessAreWaitedForBoundedly) {
  // The tool ends at once; what it left behind keeps its output open past the wait. That is
  // what the user hears about, also when the wait took the lookup past its deadline.
  const std::string held =
      "the configuration tool exited, but its output stayed open after it (a process it left "
      "behind holds it); run 'zorv config' on the host to see why";
  tool("echo '{}'; sleep 5 &");
  for (auto deadline : {20000ms, 100ms}) {
    limits_.deadline = deadline;
    limits_.outputWait = 200ms;
    auto r = shim::resolve("id", limits_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), held);
  }
  // A failed end is still reported as such.
  tool("echo '{}'; sleep 5 & exit 4");
  auto failed = shim::resolve("id", limits_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "the configuration lookup failed (exit status 4); run 'zorv config' on the host to see why");
}

TEST_F(Resolve, OutputPastTheCapKillsTheTool) {
  limits_.outputCap = 1 << 20;
  std::string pidFile = dir_ + "/pid";
  tool("echo $$ > " + pidFile + "; exec cat /dev/zero");
  auto r = shim::resolve("id", limits_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the configuration tool was killed: its output passed 1 MiB; run 'zorv "
                       "config' on the host to see why");
  EXPECT_NE(::kill(std::stoi(slurp(pidFile)), 0), 0) << "the tool outlived the lookup";
  // Exactly the cap is still an answer.
  tool("head -c " + std::to_string((1 << 20) - 9) + " /dev/zero | tr '\\0' x | "
       "{ printf '{\"A\":\"'; cat; printf '\"}'; }");
  auto full = shim::resolve("id", limits_);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->at("A").size(), (1u << 20) - 9);
}

TEST_F(Resolve, DeadlineStartsWhenTheSlotIsHeld) {
  limits_.slots = 2;
  limits_.pid = 2;
  limits_.deadline = 500ms;
  uniqueFd h0 = hold(0), h1 = hold(1);
  tool("echo '{\"A\":\"1\"}'");
  auto run = std::async(std::launch::async, [&] { return shim::resolve("id", limits_); });
  // Waiting for the slot longer than the deadline does not use the deadline up.
  EXPECT_EQ(run.wait_for(800ms), std::future_status::timeout);
  h0.reset();
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(busy(0)) << "slot kept after the run";
}

TEST(ResolveFailure, Messages) {
  using common::childEnd;
  const shim::timeLimit passed{shim::steadyClock::now() - 1ms, 30s};
  const shim::timeLimit pending{shim::steadyClock::now() + 1h, 30s};
  const std::string timedOut =
      "the configuration lookup did not finish within 30s, most likely because too many "
      "containers are starting at once; retry with 'zorv start'";
  const std::string seeWhy = "; run 'zorv config' on the host to see why";
  struct testCase {
    shim::timeLimit deadline;
    childEnd end;
    const char* text;
    std::string want;
  };
  const std::vector<testCase> cases = {
      {passed, childEnd::deadline, "signal: killed", timedOut},
      {pending, childEnd::deadline, "signal: killed", timedOut},
      // Ended on its own: its end counts, however late the output wait made it.
      {passed, childEnd::exited, "exit status 3", "the configuration lookup failed (exit status 3)" + seeWhy},
      {pending, childEnd::signaled, "signal: aborted (core dumped)",
       "the configuration lookup failed (signal: aborted (core dumped))" + seeWhy},
      {passed, childEnd::lost, "exit status lost", "the configuration lookup failed (exit status lost)" + seeWhy},
      {passed, childEnd::outputHeld, "x",
       "the configuration tool exited, but its output stayed open after it (a process it left "
       "behind holds it)" + seeWhy},
      {pending, childEnd::outputCapped, "output passed 16 MiB",
       "the configuration tool was killed: its output passed 16 MiB" + seeWhy},
      {passed, childEnd::cancelled, "SIGTERM", "the configuration lookup was interrupted by SIGTERM"},
      {pending, childEnd::notStarted, "fork/exec /t: permission denied",
       "the configuration tool could not be started: fork/exec /t: permission denied"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shim::resolveFailure(c.deadline, shim::programError{c.end, c.text}), c.want);
}

}  // namespace
