// Tests of the child runner: exits, signals, deadlines, cancellation, descriptors, reaping.
#include "common/child.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using common::childEnd;
using common::childResult;
using common::childRunner;
using common::childSpec;

class ChildTest : public ::testing::Test {
 protected:
  ChildTest() {
    char name[] = "/tmp/child-test-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~ChildTest() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A /bin/sh script run by its absolute path; $DIR in the body names the test's directory.
  childSpec script(const std::string& body) {
    std::string p = path("tool" + std::to_string(++tools_));
    std::ofstream(p) << "#!/bin/sh\nDIR=" << dir_ << "\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    childSpec s;
    s.path = p;
    s.argv = {p};
    return s;
  }

  std::string dir_;
  int tools_ = 0;
  childRunner runner;
};

bool goneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << stat.rdbuf();
  std::string all = ss.str();
  if (all.empty()) return true;
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(ChildTest, EndsAndTheirTexts) {
  struct testCase {
    std::string body;
    childEnd end;
    int status;
    std::string text, out;
  };
  const testCase cases[] = {
      {"printf 'a b'; exit 0", childEnd::exited, 0, "exit status 0", "a b"},
      {"echo x; exit 3", childEnd::exited, 3, "exit status 3", "x\n"},
      {"kill -9 $$", childEnd::signaled, SIGKILL, "signal: killed", ""},
      {"kill -TERM $$", childEnd::signaled, SIGTERM, "signal: terminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto spec = script(c.body);
    childResult r = runner.run(spec);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(common::describe(r, spec.path), c.text);
    EXPECT_EQ(r.out, c.out);
  }
  childSpec missing;
  missing.path = path("absent");
  missing.argv = {missing.path};
  childResult r = runner.run(missing);
  EXPECT_EQ(r.end, childEnd::notStarted);
  EXPECT_EQ(common::describe(r, missing.path), "fork/exec " + missing.path + ": no such file or directory");
  auto plain = script("exit 0");
  ::chmod(plain.path.c_str(), 0644);
  r = runner.run(plain);
  EXPECT_EQ(r.end, childEnd::notStarted);
  EXPECT_EQ(r.status, EACCES);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
}

TEST_F(ChildTest, StartsWithOnlyItsStreamsDefaultSignalsAndTheGivenArguments) {
  // A daemon that ignores SIGPIPE and blocks signals in the starting thread.
  auto savedPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  ::setenv("CHILD_TEST_MARK", "m1", 1);
  // Inherited descriptors left open across exec, near and far.
  int near = ::dup(1), far = ::fcntl(1, F_DUPFD, 700);
  auto spec = script(R"(for a in "$@"; do printf '[%s]' "$a"; done; echo
echo "mark $CHILD_TEST_MARK"
while read -r k v; do case $k in SigBlk:|SigIgn:) echo "$k $v";; esac; done < /proc/$$/status
exec ls /proc/self/fd)");
  spec.argv = {spec.path, "a b", "", "-c"};
  childResult r = runner.run(spec);
  // A caller that hands its own mask and ignored SIGPIPE on, as a plain exec would.
  auto handOn = spec;
  handOn.childMask = &block;
  handOn.defaultSigpipe = false;
  childResult kept = runner.run(handOn);
  ::close(near);
  ::close(far);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, savedPipe);
  ASSERT_TRUE(r.ok()) << common::describe(r, spec.path);
  // ls holds 3 open on the directory it lists.
  EXPECT_EQ(r.out, "[a b][][-c]\nmark m1\nSigBlk: 0000000000000000\nSigIgn: 0000000000000000\n0\n1\n2\n3\n");
  ASSERT_TRUE(kept.ok()) << common::describe(kept, spec.path);
  EXPECT_EQ(kept.out, "[a b][][-c]\nmark m1\nSigBlk: 0000000000000200\nSigIgn: 0000000000001000\n0\n1\n2\n3\n");
}

void onUsr2(int) {}

// Makes clone3 fail with ENOSYS in this process, as container engines' filters do.
bool refuseClone3() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// A handler of ours never reaches the program, whichever clone started it; a signal we ignore
// stays ignored, but SIGPIPE when asked. The second run is made in a child process where
// clone3 is refused, so the runner's own reset is what is seen there.
TEST_F(ChildTest, HandlersAreClearedWithOrWithoutClone3) {
  auto spec = script("exec cat /proc/self/status");
  const std::string want = "SigIgn:\t0000000000000001\nSigCgt:\t0000000000000000\n";
  auto dispositions = [](const std::string& status) {
    std::istringstream in(status);
    std::string line, kept;
    while (std::getline(in, line))
      if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) kept += line + "\n";
    return kept;
  };
  auto runWithHandlers = [&] {
    struct sigaction handler {};
    handler.sa_handler = onUsr2;
    sigemptyset(&handler.sa_mask);
    struct sigaction savedUsr2 {};
    ::sigaction(SIGUSR2, &handler, &savedUsr2);
    auto savedPipe = ::signal(SIGPIPE, SIG_IGN);
    auto savedHup = ::signal(SIGHUP, SIG_IGN);
    childResult r = runner.run(spec);
    ::sigaction(SIGUSR2, &savedUsr2, nullptr);
    ::signal(SIGPIPE, savedPipe);
    ::signal(SIGHUP, savedHup);
    return r;
  };
  childResult direct = runWithHandlers();
  ASSERT_TRUE(direct.ok()) << common::describe(direct, spec.path);
  EXPECT_EQ(dispositions(direct.out), want);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "seccomp refused";
    if (refuseClone3()) {
      childResult r = runWithHandlers();
      out = r.ok() ? dispositions(r.out) : common::describe(r, spec.path);
    }
    [[maybe_unused]] auto n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string fallback;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) fallback.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(fallback, want);
}

TEST_F(ChildTest, StatusUnderAnIgnoredSigchldOnlyWhenAsked) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto failing = script("exit 3");
  childResult lost = runner.run(failing);
  failing.reapIfIgnored = true;
  childResult seen = runner.run(failing);
  struct sigaction after {};
  ::sigaction(SIGCHLD, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the disposition was not put back";
  // Never taken for a success.
  EXPECT_EQ(lost.end, childEnd::lost);
  EXPECT_FALSE(lost.ok());
  EXPECT_EQ(seen.end, childEnd::exited);
  EXPECT_EQ(seen.status, 3);
}

TEST_F(ChildTest, WaitsWithoutLimitAndACancelEndsTheWaitAfterOurKill) {
  // No limit on the output wait: the program's leftover closes its output by itself.
  auto slowHolder = script("{ sleep 0.3; echo late; } & echo early");
  slowHolder.outputWait = common::childClock::duration::max();
  slowHolder.killWait = common::childClock::duration::max();
  childResult r = runner.run(slowHolder);
  EXPECT_TRUE(r.ok()) << common::describe(r, slowHolder.path);
  EXPECT_EQ(r.out, "early\nlate\n");

  // Killed at its deadline, with a leftover that holds the output for good: only the cancel
  // ends the wait, and the end stays the deadline.
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto holder = script("sleep 30 & echo $! > \"$DIR/held\"; echo $$ > \"$DIR/pid\"; exec sleep 30");
  holder.deadline = common::childClock::now() + 1s;
  holder.outputWait = common::childClock::duration::max();
  holder.cancelFd = efd;
  std::thread canceller([&] {
    // Once our kill has been reaped, the wait for the leftover's output is all that is left.
    eventually([&] { return !read("pid").empty(); });
    eventually([&] { return !read("pid").empty() && goneOrZombie(std::stoi(read("pid"))); }, 20s);
    ::eventfd_write(efd, 1);
  });
  r = runner.run(holder);
  canceller.join();
  if (!read("held").empty()) ::kill(std::stoi(read("held")), SIGKILL);
  ::close(efd);
  EXPECT_EQ(r.end, childEnd::deadline);
}

TEST_F(ChildTest, InputFromBytesOrNullAndOutputOfAnySize) {
  auto echo = script("cat; echo; head -c 3000000 /dev/zero | tr '\\0' a; echo e >&2");
  std::string big(2000000, 'i');
  echo.input = big;
  echo.keepErrors = true;
  childResult r = runner.run(echo);
  ASSERT_TRUE(r.ok()) << common::describe(r, echo.path);
  EXPECT_EQ(r.out, big + "\n" + std::string(3000000, 'a'));
  EXPECT_EQ(r.err, "e\n");
  echo.input.reset();
  echo.keepErrors = false;
  r = runner.run(echo);
  EXPECT_EQ(r.out, "\n" + std::string(3000000, 'a'));
  EXPECT_EQ(r.err, "");
  // A program that never reads its input neither blocks the run nor kills us with SIGPIPE.
  auto deaf = script("echo ok");
  deaf.input = big;
  r = runner.run(deaf);
  EXPECT_TRUE(r.ok()) << common::describe(r, deaf.path);
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(ChildTest, OutputCapKillsAtTheFirstByteOver) {
  auto exact = script("head -c 1000 /dev/zero");
  exact.outputCap = 1000;
  childResult r = runner.run(exact);
  EXPECT_EQ(r.end, childEnd::exited);
  EXPECT_EQ(r.out.size(), 1000u);
  auto over = script("head -c 1001 /dev/zero; exec sleep 30");
  over.outputCap = 1000;
  r = runner.run(over);
  EXPECT_EQ(r.end, childEnd::outputCapped);
  EXPECT_EQ(r.out.size(), 1000u);
  // A program that writes without end is stopped too, with what was kept.
  auto endless = script("exec cat /dev/zero");
  endless.outputCap = 1 << 20;
  r = runner.run(endless);
  EXPECT_EQ(r.end, childEnd::outputCapped);
  EXPECT_EQ(r.out.size(), 1u << 20);
}

TEST_F(ChildTest, DeadlineAndCancelKillAndAlwaysReap) {
  auto sleeper = script("echo $$ > \"$DIR/pid\"; exec sleep 30");
  sleeper.deadline = common::childClock::now() + 200ms;
  childResult r = runner.run(sleeper);
  EXPECT_EQ(r.end, childEnd::deadline);
  EXPECT_EQ(common::describe(r, sleeper.path), "deadline passed");
  EXPECT_TRUE(goneOrZombie(std::stoi(read("pid"))));

  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> cancelled{false};
  auto cancellable = script("echo $$ > \"$DIR/pid2\"; sleep 0.3; echo done");
  cancellable.cancelFd = efd;
  cancellable.cancelled = [&] { return cancelled.load(); };
  // A wake-up without a cancel changes nothing.
  std::thread poke([&] {
    eventually([&] { return std::filesystem::exists(path("pid2")); });
    ::eventfd_write(efd, 1);
  });
  r = runner.run(cancellable);
  poke.join();
  EXPECT_TRUE(r.ok()) << common::describe(r, cancellable.path);
  EXPECT_EQ(r.out, "done\n");

  std::filesystem::remove(path("pid2"));
  cancellable = script("echo $$ > \"$DIR/pid2\"; exec sleep 30");
  cancellable.cancelFd = efd;
  cancellable.cancelled = [&] { return cancelled.load(); };
  std::thread canceller([&] {
    eventually([&] { return !read("pid2").empty(); });
    cancelled = true;
    ::eventfd_write(efd, 1);
  });
  r = runner.run(cancellable);
  canceller.join();
  EXPECT_EQ(r.end, childEnd::cancelled);
  EXPECT_TRUE(goneOrZombie(std::stoi(read("pid2"))));
  ::close(efd);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
}

TEST_F(ChildTest, OutputHeldOpenByADescendant) {
  struct testCase {
    std::string exit;
    childEnd end;
    int status;
  };
  for (const testCase& c : {testCase{"exit 0", childEnd::outputHeld, 0}, testCase{"exit 3", childEnd::exited, 3}}) {
    SCOPED_TRACE(c.exit);
    auto spec = script("sleep 30 & echo $! > \"$DIR/held\"; echo '{}'; " + c.exit);
    spec.outputWait = 200ms;
    auto start = std::chrono::steady_clock::now();
    childResult r = runner.run(spec);
    ::kill(std::stoi(read("held")), SIGKILL);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // A cancel ends the wait for the output at once.
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto spec = script("sleep 30 & echo $! > \"$DIR/held\"; exit 0");
  spec.cancelFd = efd;
  std::thread canceller([&] {
    eventually([&] { return !read("held").empty(); });
    std::this_thread::sleep_for(50ms);
    ::eventfd_write(efd, 1);
  });
  childResult r = runner.run(spec);
  canceller.join();
  ::kill(std::stoi(read("held")), SIGKILL);
  ::close(efd);
  EXPECT_EQ(r.end, childEnd::cancelled);
}

TEST_F(ChildTest, DiesWithTheThreadThatStartedIt) {
  auto spec = script("echo $$ > \"$DIR/orphan\"; exec sleep 30");
  spec.dieWithParent = true;
  pid_t helper = ::fork();
  if (helper == 0) {
    childRunner own;
    own.run(spec);
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return !read("orphan").empty(); }));
  pid_t orphan = std::stoi(read("orphan"));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return goneOrZombie(orphan); }, 5s));
  ::kill(orphan, SIGKILL);
}

// The child may be started on its parent's CPU, but the program runs with the CPUs the
// starting thread has, which keeps them: several, or the single one it is held to.
TEST_F(ChildTest, ProgramAndCallerKeepTheCallersCpus) {
  auto spec = script("while read -r k v; do [ \"$k\" = Cpus_allowed_list: ] && echo \"$v\"; done < /proc/$$/status; exit 0");
  auto ownList = [] {
    std::ifstream in("/proc/thread-self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18)) + "\n";
    return std::string();
  };
  cpu_set_t full;
  ASSERT_EQ(::sched_getaffinity(0, sizeof full, &full), 0);
  std::string fullList = ownList();
  childResult r = runner.run(spec);
  ASSERT_TRUE(r.ok()) << common::describe(r, spec.path);
  EXPECT_EQ(r.out, fullList);
  EXPECT_EQ(ownList(), fullList);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &full)) last = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  childResult single = runner.run(spec);
  std::string singleList = ownList();
  ::sched_setaffinity(0, sizeof full, &full);
  ASSERT_TRUE(single.ok()) << common::describe(single, spec.path);
  EXPECT_EQ(single.out, std::to_string(last) + "\n");
  EXPECT_EQ(singleList, std::to_string(last) + "\n");
}

TEST_F(ChildTest, ManyRunnersAtOnceReapEveryChild) {
  auto quick = script("echo $1");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      childRunner own;
      for (int i = 0; i < 40; ++i) {
        childSpec s = quick;
        s.argv = {quick.path, std::to_string(t * 100 + i)};
        childResult r = own.run(s);
        if (!r.ok() || r.out != std::to_string(t * 100 + i) + "\n") ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
}

}  // namespace
