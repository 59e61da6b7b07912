// The kit itself: what other black-box tests take for granted.
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/peer.hpp"

namespace {

using namespace kit;

std::string procFile(pid_t pid, const char* name) {
  return readFile(fmt::format("/proc/{}/{}", pid, name));
}

TEST(TestKit, PeersSitInTheCgroupAndUidTheyAskFor) {
  std::string id = containerId(7);
  std::string sock = testTmp() + "/echo.sock";
  common::UniqueFd listener = listenUnix(sock);
  ::chmod(sock.c_str(), 0777);

  struct Case {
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
    common::UniqueFd fd = peer.connect(sock);
    ASSERT_TRUE(fd);
    common::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
    common::UniqueFd c = connectUnix(std::string(kEngineSocket));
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

}  // namespace
