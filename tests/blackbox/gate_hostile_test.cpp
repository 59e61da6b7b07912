// The real gate against tenants that try to take it down or to read each other's lines: a
// container flooding it with connections or with unfinished lines, and pushes racing streams
// that close while others connect.
#include <poll.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/gate_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kit::requestLine;

class GateHostile : public ::testing::Test {
 protected:
  GateHostile() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  // Delivers to `identity` until `n` streams take it; false when they never do.
  bool waitForStreams(const std::string& identity, std::size_t n, std::vector<common::uniqueFd>* drain) {
    auto leg = rig.internal();
    std::string want = fmt::format(R"({{"written":{}}})", n);
    for (int i = 0; i < 400; ++i) {
      kit::writeAll(leg.get(), fmt::format(R"({{"deliver":"{}","payload":{{}}}})", identity) + "\n");
      std::string got = kit::readLine(leg.get(), 10s).text;
      // Each stream got the line; read it off so no consumer falls behind.
      if (drain)
        for (auto& c : *drain) {
          pollfd p{c.get(), POLLIN, 0};
          char buf[4096];
          while (::poll(&p, 1, 0) > 0 && ::read(c.get(), buf, sizeof buf) > 0) {
          }
        }
      if (got == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  kit::gateRig rig;
};

std::string shortId(unsigned n) { return kit::containerId(n).substr(0, 12); }

// Until the gate has read everything written on fd.
bool readByTheGate(int fd) {
  for (int i = 0; i < 1000; ++i) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(GateHostile, OneContainerHoldsAtMost1024Connections) {
  std::vector<common::uniqueFd> held;
  for (int i = 0; i < 1024; ++i) {
    held.push_back(rig.connectFrom(1, "many"));
    ASSERT_TRUE(held.back()) << i;
  }
  ASSERT_TRUE(waitForStreams("many", 1024, &held)) << rig.gate.stderrText();
  const std::string refusal = R"(identity="many" refusing the connection: container )" + shortId(1) +
                              " holds 1024 connections already, its limit";
  common::uniqueFd extra = rig.connectFrom(1, "many");
  EXPECT_TRUE(kit::expectClosed(extra.get())) << "the 1025th is closed unread";
  EXPECT_TRUE(rig.waitForCount(refusal, 1)) << rig.gate.stderrText();
  // Another container, even under the same identity, has a share of its own.
  auto other = rig.consumer(2, "many");
  // A connection that ends gives its place back.
  held.pop_back();
  bool admitted = false;
  for (int i = 0; i < 200 && !admitted; ++i) {
    common::uniqueFd again = rig.connectFrom(1, "many");
    admitted = !kit::expectClosed(again.get(), 100ms);
    if (admitted) held.push_back(std::move(again));
  }
  EXPECT_TRUE(admitted);
}

// With the descriptor table nearly full, one container's flood of connections and requests
// turns into refused connections; the gate lives, a stream admitted before is answered by its
// tools, and once the flood ends another container is served.
TEST_F(GateHostile, FloodOfDescriptorsEndsNeitherTheGateNorOtherStreams) {
  auto steady = rig.consumer(2, "steady");
  rlimit low{700, 20000};
  ASSERT_EQ(::prlimit(rig.gate.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<common::uniqueFd> flood;
  for (int i = 0; i < 900; ++i) {
    common::uniqueFd c = rig.connectFrom(1, "flood");
    if (!c) break;  // the backlog is full: the flood is as big as it gets
    // The admitted ones ask for tool runs too.
    kit::writeAll(c.get(), requestLine("get", fmt::format("f{}", i), kit::stubFields("norecord")));
    flood.push_back(std::move(c));
  }
  // Each refusal names its peer: the flooding process, and a neighbour refused amid the flood.
  const std::string refusal =
      "gate socket: refusing a connection: the last 256 descriptors are kept for tool runs";
  EXPECT_TRUE(rig.gate.waitForLog(fmt::format("{} (peer pid {})\n", refusal, rig.peer(1).pid())))
      << rig.gate.stderrText();
  // A connection takes the lowest free number, and the flood's tool runs may have left a few
  // below the reserve: the neighbours that get them are admitted, the next one is refused.
  const std::string neighbourRefused = fmt::format("{} (peer pid {})\n", refusal, rig.peer(4).pid());
  std::vector<common::uniqueFd> neighbours;
  for (int i = 0; i < 300 && rig.gate.stderrText().find(neighbourRefused) == std::string::npos; ++i)
    neighbours.push_back(rig.connectFrom(4, "neighbour"));
  EXPECT_TRUE(rig.gate.waitForLog(neighbourRefused)) << rig.gate.stderrText();
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += requestLine("get", fmt::format("s{}", i), kit::stubFields("norecord"));
  ASSERT_TRUE(kit::writeAll(steady.get(), burst));
  auto replies = kit::repliesById(steady.get(), 40, 20s);
  ASSERT_EQ(replies.size(), 40u) << rig.gate.stderrText();
  for (auto& [id, line] : replies)
    EXPECT_EQ(line, fmt::format(R"({{"reply":"get","id":"{}"}})", id));
  EXPECT_TRUE(rig.gate.running());

  flood.clear();
  rlimit restored{20000, 20000};
  ASSERT_EQ(::prlimit(rig.gate.pid(), RLIMIT_NOFILE, &restored, nullptr), 0);
  auto late = rig.consumer(3, "late");
  ASSERT_TRUE(kit::writeAll(late.get(), requestLine("get", "after", kit::stubFields("norecord"))));
  EXPECT_EQ(kit::readLine(late.get()).text, R"({"reply":"get","id":"after"})");
  for (const auto& l : rig.lines()) EXPECT_EQ(l.find("\"steady\""), std::string::npos) << l;
}

// Lines that never end cost the gate memory; a container's connections share 64 MiB of them.
TEST_F(GateHostile, UnfinishedLinesOfAContainerShareOneBudget) {
  constexpr std::size_t kPart = 8388608 - 1;  // the longest unfinished line a connection may hold
  const std::string junk(kPart, 'x');
  // Eight such lines fit in 64 MiB; any more from the same container passes it.
  std::vector<common::uniqueFd> parked;
  for (int i = 0; i < 8; ++i) {
    parked.push_back(rig.consumer(1, "parker"));
    ASSERT_TRUE(kit::writeAll(parked.back().get(), junk));
    ASSERT_TRUE(readByTheGate(parked.back().get()));
  }
  const std::string ended = R"(identity="parker" ending the connection: its container's unfinished )"
                            "request lines would pass 67108864 bytes";
  auto ninth = rig.consumer(1, "parker");
  kit::writeAll(ninth.get(), std::string(64 << 10, 'y'));
  EXPECT_TRUE(kit::expectClosed(ninth.get(), 10s));
  EXPECT_TRUE(rig.waitForCount(ended, 1)) << rig.gate.stderrText();

  // Another container has a budget of its own: its line is read to its end (and is no request).
  auto other = rig.consumer(2, "other");
  ASSERT_TRUE(kit::writeAll(other.get(), junk + "\n"));
  EXPECT_TRUE(kit::expectClosed(other.get(), 10s));
  EXPECT_TRUE(rig.waitForCount(R"(identity="other" ending the connection: a line that is not a request)", 1));

  // The parked lines are still held, and their connections still served.
  ASSERT_TRUE(kit::writeAll(parked[0].get(), "\n"));
  EXPECT_TRUE(kit::expectClosed(parked[0].get(), 10s));
  EXPECT_TRUE(rig.waitForCount(R"(identity="parker" ending the connection: a line that is not a request)", 1));
  // Lines given up give their bytes back.
  parked.clear();
  ASSERT_TRUE(waitForStreams("parker", 0, nullptr));
  auto fresh = rig.consumer(1, "parker");
  ASSERT_TRUE(kit::writeAll(fresh.get(), junk));
  ASSERT_TRUE(readByTheGate(fresh.get()));
  ASSERT_TRUE(kit::writeAll(fresh.get(), "\n"));
  EXPECT_TRUE(kit::expectClosed(fresh.get(), 10s));
  EXPECT_TRUE(rig.waitForCount(R"(identity="parker" ending the connection: a line that is not a request)", 2));
  EXPECT_EQ(rig.count(ended), 1u);
}

// Resident memory of a process in KiB, as /proc shows it.
long residentKib(pid_t pid) {
  std::string status = kit::readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Megabyte lines come and go; once their connections have ended the gate gives the memory
// back instead of keeping it in the allocator's heaps for ever.
TEST_F(GateHostile, MemoryOfLargeUnfinishedLinesIsReturnedWhenTheyEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#endif
  const std::string junk(8388608 - 1, 'x');
  const long before = residentKib(rig.gate.pid());
  ASSERT_GT(before, 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<common::uniqueFd> parked;
    for (int c = 1; c <= 2; ++c)
      for (int i = 0; i < 8; ++i) {
        parked.push_back(rig.consumer(c, "parker" + std::to_string(c)));
        ASSERT_TRUE(kit::writeAll(parked.back().get(), junk));
        ASSERT_TRUE(readByTheGate(parked.back().get()));
      }
    parked.clear();
    ASSERT_TRUE(waitForStreams("parker1", 0, nullptr));
    ASSERT_TRUE(waitForStreams("parker2", 0, nullptr));
  }
  // 16 connections held 128 MiB at a time, three times over; what stays is a few MiB.
  long after = residentKib(rig.gate.pid());
  for (int tries = 0; tries < 100 && after - before > 32 * 1024; ++tries) {
    std::this_thread::sleep_for(50ms);
    after = residentKib(rig.gate.pid());
  }
  EXPECT_LE(after - before, 32 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
}

// Pushes for one identity while its streams close and another identity's connect: a line is
// only ever written to a connection of the identity it was meant for, whatever descriptor
// numbers the kernel hands out again meanwhile.
// Bytes waiting on a connection. An end of stream is none: a slow gate may still hold the seats
// of the connections the test closed a moment ago, and then refuses one past the container's
// limit by closing it, which is not a line reaching the wrong stream.
bool bytesArrived(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

TEST_F(GateHostile, PushedLinesNeverReachAnotherIdentitysConnection) {
  std::vector<common::uniqueFd> victims;
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    auto leg = rig.internal();
    while (!stop) {
      kit::writeAll(leg.get(), R"({"deliver":"pushed","payload":{"for":"pushed"}})" "\n");
      kit::readLine(leg.get(), 10s);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 4s;
  unsigned rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Streams of the pushed identity come and go; each closing frees a number that the next
    // connection, of the other identity, is likely to be given.
    std::vector<common::uniqueFd> pushed;
    for (int i = 0; i < 8; ++i) pushed.push_back(rig.connectFrom(1, "pushed"));
    std::this_thread::sleep_for(2ms);
    for (auto& p : pushed) {
      p.reset();
      victims.push_back(rig.connectFrom(2, "quiet"));
    }
    if (victims.size() > 400) {
      for (auto& v : victims)
        EXPECT_FALSE(bytesArrived(v.get())) << "a line reached a connection of \"quiet\"";
      victims.clear();
    }
    ++rounds;
  }
  stop = true;
  pusher.join();
  for (auto& v : victims)
    EXPECT_FALSE(bytesArrived(v.get())) << "a line reached a connection of \"quiet\"";
  EXPECT_GT(rounds, 10u);
  // Built with a sanitizer, the gate reports on its standard error what it found meanwhile.
  EXPECT_EQ(rig.gate.stderrText().find("Sanitizer"), std::string::npos) << rig.gate.stderrText();
}

}  // namespace
