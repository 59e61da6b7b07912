// The kit itself: what other black-box tests take for granted.
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/engine_standin.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"
#include "tests/kit/peer.hpp"

namespace {

using namespace kit;

std::string procFile(pid_t pid, const char* name) {
  return readFile(fmt::format("/proc/{}/{}", pid, name));
}

TEST(TestKit, PeersSitInTheCgroupAndUidTheyAskFor) {
  std::string id = containerId(7);
  std::string sock = testTmp() + "/echo.sock";
  common::uniqueFd listener = listenUnix(sock);
  ::chmod(sock.c_str(), 0777);

  struct testCase {
    peerOptions options;
    std::string cgroupHas;
    std::string uidLine;
  } cases[] = {
      {inContainer(id), "/docker-" + id + ".scope\n", "0"},
      {inContainer(id, cgroupForm::cgroupfs), "/docker/" + id + "\n", "0"},
      {onHost(4321), "", "4321"},
  };
  for (auto& c : cases) {
    peerProcess peer(c.options);
    std::string cgroup = procFile(peer.pid(), "cgroup");
    if (!c.cgroupHas.empty()) {
      EXPECT_NE(cgroup.find(c.cgroupHas), std::string::npos) << cgroup;
    } else {
      EXPECT_EQ(cgroup.find("docker"), std::string::npos) << cgroup;
    }
    common::uniqueFd fd = peer.connect(sock);
    ASSERT_TRUE(fd);
    common::uniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt(server.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    EXPECT_EQ(cred.pid, peer.pid());
    EXPECT_EQ(std::to_string(cred.uid), c.uidLine);
    // The descriptor is the test's alone: closing it ends the connection.
    ASSERT_TRUE(writeAll(fd.get(), "ping\n"));
    EXPECT_EQ(readLine(server.get()).text, "ping");
    fd.reset();
    EXPECT_TRUE(expectClosed(server.get()));
    std::string dir = peer.cgroupDir();
    peer.exit();
    if (!dir.empty()) {
      EXPECT_NE(::access(dir.c_str(), F_OK), 0) << dir << " left behind";
    }
  }
}

TEST(TestKit, EngineStandinAnswersInspectAndCounts) {
  engineStandin engine;
  std::string id = containerId(1);
  engine.setAnnotation(id, "se.zorv.config-id", "al\"pha");
  engine.setReply(containerId(2), {httpResponse(500, "{}")});

  auto ask = [](const std::string& cid) {
    common::uniqueFd c = connectUnix(std::string(kEngineSocket));
    EXPECT_TRUE(c);
    writeAll(c.get(), fmt::format("GET /containers/{}/json HTTP/1.1\r\nHost: x\r\n\r\n", cid));
    std::string all;
    readResult r;
    while ((r = readLine(c.get())).status == readStatus::line) all += r.text + "\n";
    return all + r.text;
  };
  std::string ok = ask(id);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find(R"("Annotations":{"se.zorv.config-id":"al\"pha"})"), std::string::npos) << ok;
  EXPECT_TRUE(ask(containerId(3)).starts_with("HTTP/1.1 404 ")) << "unknown ids are not found";
  EXPECT_TRUE(ask(containerId(2)).starts_with("HTTP/1.1 500 "));
  EXPECT_EQ(engine.calls(id), 1);
  EXPECT_EQ(engine.calls(containerId(2)), 1);
  EXPECT_EQ(engine.totalCalls(), 3);
  EXPECT_TRUE(engine.requestHeads()[0].starts_with("GET /containers/" + id + "/json HTTP/1.1\r\n"));
}

TEST(TestKit, StubsRunFromTheOverlay) {
  writeStub("/usr/bin/zorv-config-resolve", "echo stub \"$@\"\n");
  FILE* p = ::popen("/usr/bin/zorv-config-resolve a b", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  EXPECT_STREQ(buf, "stub a b\n");
}

// The launcher hands a child exactly the descriptors asked for, even when the numbers asked
// for are ones the mapping itself uses, and says why a program could not start.
TEST(TestKit, LauncherMapsDescriptorsClosesTheRestAndReportsExecFailure) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  common::uniqueFd aRead(a[0]), aWrite(a[1]), bRead(b[0]), bWrite(b[1]);
  common::uniqueFd stray(::open("/dev/null", O_RDONLY));  // inheritable: must not reach the child
  std::string out = testTmp() + "/launch.out";
  common::uniqueFd outFd(openForChild(out, O_WRONLY | O_CREAT | O_TRUNC));
  // Child 3 is our write end of b and child 4 our write end of a: whichever of them holds
  // 3 or 4 here, neither mapping may clobber the other's source.
  launchSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "echo three >&3; echo four >&4; ls /proc/self/fd | sort -n | tr '\\n' ' '; "
               "echo \"$ZORV_LAUNCH_PID=$$ $ZORV_LAUNCH_GONE\""};  // the pid the child filled in, its own
  spec.fds = {{1, outFd.get()}, {3, bWrite.get()}, {4, aWrite.get()}};
  spec.closeFrom = 3;
  spec.pidEnv = "ZORV_LAUNCH_PID=p{pid}";
  spec.dropEnv = {"ZORV_LAUNCH_GONE="};
  ::setenv("ZORV_LAUNCH_GONE", "still here", 1);
  child c = launch(spec);
  ::unsetenv("ZORV_LAUNCH_GONE");
  pid_t pid = c.pid();
  auto status = c.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
  aWrite.reset();
  bWrite.reset();
  auto readAll = [](int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
  };
  EXPECT_EQ(readAll(bRead.get()), "three\n");
  EXPECT_EQ(readAll(aRead.get()), "four\n");
  // 0 to 4, and the descriptor ls itself opens to list them; nothing of ours beyond.
  EXPECT_EQ(readFile(out), fmt::format("0 1 2 3 4 5 p{}={} \n", pid, pid));

  launchSpec missing;
  missing.argv = {testTmp() + "/no-such-program"};
  try {
    launch(missing);
    ADD_FAILURE() << "a program that does not exist was launched";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

// A child that outlives its deadline is still there to kill, and its object reaps it.
TEST(TestKit, LauncherWaitsWithADeadlineAndReapsWhatItKills) {
  launchSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  child c = launch(spec);
  EXPECT_FALSE(c.wait(50ms).has_value());
  int st = c.killAndReap(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_EQ(exitCode(st), 128 + SIGTERM);
  EXPECT_EQ(::kill(c.pid(), 0), -1) << "the child is not reaped";
}

}  // namespace
