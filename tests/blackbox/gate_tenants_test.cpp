// Tenants of the real gate against each other: one container's backlog of runs, its request
// lines, its unread replies and its flood of connections must neither starve another container
// nor exhaust the gate.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/gate_rig.hpp"
#include "tests/kit/memory_cgroup.hpp"

namespace {

using namespace std::chrono_literals;
using kit::requestLine;
using kit::stubFields;
using steadyClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory in quarantine and shadows the rest: the gate's
// resident memory says nothing about what it holds.
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

class GateTenants : public ::testing::Test {
 protected:
  GateTenants() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  // The gate in a memory cgroup of `limit` bytes, so that a gate that grows past what it may
  // hold is killed at once instead of growing for minutes.
  void confineGate(std::size_t limit) {
    if (!kMemoryTells) return;
    cgroup_ = std::make_unique<kit::memoryCgroup>(limit);
    if (cgroup_->usable()) {
      ASSERT_TRUE(cgroup_->add(rig.gate.pid()));
    }
  }
  long oomKills() const { return cgroup_ ? cgroup_->oomKills() : 0; }

  kit::gateRig rig;

 private:
  std::unique_ptr<kit::memoryCgroup> cgroup_;
};

TEST_F(GateTenants, OneContainersBacklogDoesNotStarveAnother) {
  constexpr auto kTool = 1000ms;
  auto b = rig.consumer(2, "light");
  // 3,000 runs of one second over eight streams: even read only as far as the outstanding
  // bounds allow, hundreds of them wait for the 24 workers at any moment.
  std::vector<common::uniqueFd> a;
  for (int k = 0; k < 8; ++k) a.push_back(rig.consumer(1, "hog"));
  for (int k = 0; k < 8; ++k) {
    std::string burst;
    for (int i = 0; i < 375; ++i) {
      int n = k * 375 + i;
      burst += requestLine("get", fmt::format("a{}", n), stubFields("norecord sleep=1000"));
    }
    ASSERT_TRUE(kit::writeAll(a[static_cast<std::size_t>(k)].get(), burst));
  }
  // Half a run after all 24 workers are busy with A's runs, B waits at most the other half for
  // one of them.
  ASSERT_TRUE(kit::waitUntil([&] { return kit::factsOf(rig.gate.pid()).children >= 24; }, 10s, 5ms));
  std::this_thread::sleep_for(kTool / 2);

  auto sent = steadyClock::now();
  ASSERT_TRUE(kit::writeAll(b.get(), requestLine("get", "b", stubFields("norecord sleep=1000"))));
  auto reply = kit::readLine(b.get(), 40s);
  auto took = steadyClock::now() - sent;
  fmt::print("B answered after {} ms\n", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_EQ(reply.text, R"({"reply":"get","id":"b"})") << rig.gate.stderrText();
  EXPECT_LT(took, 2 * kTool) << "answered after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Meanwhile A's own runs went on and were answered.
  std::size_t answered = 0;
  auto until = steadyClock::now() + 2s;
  std::vector<kit::lineReader> readers;
  for (auto& fd : a) readers.emplace_back(fd.get());
  while (steadyClock::now() < until)
    for (auto& r : readers)
      while (auto line = r.next(10ms)) {
        ++answered;
        EXPECT_FALSE(kit::hasMember(*line, "failed")) << *line;
      }
  EXPECT_GE(answered, 24u);
  fmt::print("A answered {} meanwhile\n", answered);
}

// Eight connections of one container pipeline gets of 4 MiB each, more than the container's
// budget of request bytes; their runs wait until the test lets them go. The gate reads no
// further than its bounds (the writers block), holds no more memory than that, and once the
// runs go on every request is answered: nothing was refused or dropped.
TEST_F(GateTenants, RequestsPastTheBoundsWaitInTheConsumersSocket) {
  confineGate(std::size_t{1} << 30);
  constexpr std::size_t kConnections = 8, kEach = 40;
  const std::string pad(4 << 20, 'x');
  std::vector<common::uniqueFd> c;
  for (std::size_t k = 0; k < kConnections; ++k) c.push_back(rig.consumer(1, "bulk"));
  std::atomic<std::size_t> written{0};
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < kConnections; ++k)
    writers.emplace_back([&, k] {
      for (std::size_t i = 0; i < kEach; ++i) {
        std::string fields = fmt::format(R"({{"stub":"wait=go norecord","pad":"{}"}})", pad);
        if (!kit::writeAll(c[k].get(), requestLine("get", fmt::format("r{}-{}", k, i), fields))) return;
        ++written;
      }
    });
  // Until the writers have stood still for a second: blocked, or done.
  std::size_t last = ~std::size_t{0};
  for (int still = 0, i = 0; still < 5 && i < 150; ++i) {
    std::this_thread::sleep_for(200ms);
    std::size_t now = written;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_TRUE(rig.gate.running()) << "killed for want of memory: " << oomKills();
  std::size_t stalled = written;
  EXPECT_LT(stalled, kConnections * kEach) << "the gate read every request at once";
  if (kMemoryTells) {
    EXPECT_LT(kit::peakResidentKib(rig.gate.pid()), 512 * 1024);
  }

  kit::release("go");
  for (auto& w : writers) w.join();
  EXPECT_EQ(written, kConnections * kEach);
  for (std::size_t k = 0; k < kConnections; ++k) {
    auto replies = kit::repliesById(c[k].get(), kEach, 30s);
    ASSERT_EQ(replies.size(), kEach) << k << rig.gate.stderrText();
    for (const auto& [id, line] : replies) EXPECT_EQ(line, fmt::format(R"({{"reply":"get","id":"{}"}})", id));
  }
  fmt::print("gate VmHWM {} KiB, {} requests written before the runs went on\n",
             kit::peakResidentKib(rig.gate.pid()), stalled);
  if (kMemoryTells) {
    EXPECT_LT(kit::peakResidentKib(rig.gate.pid()), 512 * 1024);
  }
  for (const auto& l : rig.lines()) EXPECT_EQ(l.find("ending the connection"), std::string::npos) << l;
}

// Sixteen connections of one container ask for eight replies of 15 MB each and read none;
// another container reads its own. The first container's waiting replies stay within its
// budget (the streams past it are ended), and the reading container gets its replies whole.
TEST_F(GateTenants, RepliesWaitingForAContainerAreBoundedInBytes) {
  confineGate(std::size_t{3} << 29);
  constexpr std::size_t kBig = 15'000'000;
  kit::replaceFile(kit::stubRecordDir() + "/big", "\"" + std::string(kBig, 'x') + "\"");
  auto reader = rig.consumer(2, "reader");
  std::vector<common::uniqueFd> hoard;
  for (int k = 0; k < 16; ++k) hoard.push_back(rig.consumer(1, "hoard"));
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += requestLine("get", fmt::format("h{}", i), stubFields("norecord outfile=big"));
  for (auto& h : hoard) ASSERT_TRUE(kit::writeAll(h.get(), eight));

  std::string three;
  for (int i = 0; i < 3; ++i) three += requestLine("get", fmt::format("r{}", i), stubFields("norecord outfile=big"));
  ASSERT_TRUE(kit::writeAll(reader.get(), three));
  kit::lineReader replies(reader.get());
  for (int i = 0; i < 3; ++i) {
    auto line = replies.next(60s);
    ASSERT_TRUE(line) << i << rig.gate.stderrText();
    EXPECT_EQ(line->size(), std::string_view(R"({"reply":"get","id":"r0","fields":""})").size() + kBig)
        << line->substr(0, 80);
    EXPECT_FALSE(kit::hasMember(*line, "failed")) << line->substr(0, 80);
  }
  // Every run of the hoarders has ended one way or another.
  kit::restingFacts(rig.gate.pid(), 60s);
  EXPECT_TRUE(rig.gate.running()) << "killed for want of memory: " << oomKills();
  fmt::print("gate VmHWM {} KiB\n", kit::peakResidentKib(rig.gate.pid()));
  if (kMemoryTells) {
    EXPECT_LT(kit::peakResidentKib(rig.gate.pid()), 1024 * 1024);
  }
  EXPECT_GE(rig.count(R"(identity="hoard" is not draining its connection, dropping it)"), 1u)
      << rig.gate.stderrText();
  for (const auto& l : rig.lines()) EXPECT_EQ(l.find("\"reader\""), std::string::npos) << l;
}

// Two containers keep as many connections open as the gate lets them, re-connecting whatever it
// closes, under a low descriptor limit. A stream admitted before is answered by its tools all
// along, and every push a host tool makes meanwhile is answered.
TEST_F(GateTenants, ADescriptorFloodLeavesAdmittedStreamsAndPushesServed) {
  auto steady = rig.consumer(2, "steady");
  for (unsigned n : {3u, 4u}) rig.connectFrom(n, "flood");  // the engine knows them before the flood
  rlimit low{1000, 20000};
  ASSERT_EQ(::prlimit(rig.gate.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (unsigned n : {3u, 4u})
    flood.emplace_back([&, &peer = rig.peer(n)] {
      std::vector<common::uniqueFd> held;
      while (!stop) {
        while (held.size() < 700 && !stop) {
          common::uniqueFd fd = peer.connect(rig.gate.socketPath());
          if (!fd) break;
          held.push_back(std::move(fd));
        }
        // The ones the gate closed make room for new ones.
        std::vector<pollfd> p;
        for (auto& fd : held) p.push_back({fd.get(), POLLIN, 0});
        ::poll(p.data(), p.size(), 20);
        std::vector<common::uniqueFd> kept;
        for (std::size_t i = 0; i < held.size(); ++i)
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) kept.push_back(std::move(held[i]));
        held = std::move(kept);
      }
    });

  std::size_t failed = 0, replies = 0, pushed = 0;
  std::vector<std::string> answers;
  kit::lineReader lines(steady.get());
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(300ms);
    std::string burst;
    for (int i = 0; i < 12; ++i) burst += requestLine("get", fmt::format("s{}-{}", round, i), stubFields("norecord"));
    ASSERT_TRUE(kit::writeAll(steady.get(), burst));
    common::uniqueFd leg = kit::connectUnix(std::string(kit::kInternalSocket));
    ASSERT_TRUE(leg);
    ASSERT_TRUE(kit::writeAll(leg.get(), fmt::format(R"({{"deliver":"steady","payload":{{"round":{}}}}})", round) + "\n"));
    answers.push_back(kit::readLine(leg.get(), 20s).text);
    for (std::size_t got = 0; got < (answers.back() == R"({"written":1})" ? 13u : 12u); ++got) {
      auto line = lines.next(20s);
      if (!line) break;
      if (kit::hasMember(*line, "request")) {
        ++pushed;
        continue;
      }
      ++replies;
      failed += kit::hasMember(*line, "failed");
    }
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(rig.gate.running());
  EXPECT_EQ(replies, 60u) << rig.gate.stderrText();
  EXPECT_EQ(failed, 0u) << rig.gate.stderrText();
  EXPECT_EQ(pushed, 5u);
  for (const auto& a : answers) EXPECT_EQ(a, R"({"written":1})");
  EXPECT_TRUE(rig.gate.waitForLog("gate socket: refusing a connection: the last 256 descriptors are kept for tool runs"))
      << "the flood never reached the reserve";
  for (const auto& l : rig.lines()) EXPECT_EQ(l.find("\"steady\""), std::string::npos) << l;
}

}  // namespace
