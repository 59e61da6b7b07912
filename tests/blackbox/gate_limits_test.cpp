// The gate's 30-second limits waited out for real against the binary: tool runs, output held
// open by a descendant, and a reply write that cannot finish.
#include <poll.h>
#include <signal.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/gate_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kit::requestLine;
using kit::stubFields;

class GateLimits : public ::testing::Test {
 protected:
  kit::gateRig rig;
};

TEST_F(GateLimits, DeadlineCoversTheWaitForAPermitAndTheRun) {
  // Four streams of one identity share the 24 runs, so their failures, which all come due
  // together, arrive at each stream in twos and threes.
  std::vector<common::uniqueFd> c;
  for (unsigned k = 0; k < 4; ++k) c.push_back(rig.consumer(k + 1, "slow"));
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(kit::writeAll(c[static_cast<std::size_t>(i % 4)].get(),
                                  requestLine("get", fmt::format("s{}", i), stubFields(fmt::format("tag=s{} sleep=90000", i)))));
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(kit::waitToolRun(fmt::format("s{}", i)));
  // Whether or not it ever gets a permit, the 25th run's 30 s started when it began to wait.
  auto lateSent = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit::writeAll(c[0].get(), requestLine("set", "late", stubFields("tag=late sleep=90000"))));
  std::map<std::string, std::string> replies;
  std::chrono::steady_clock::duration lateTook{};
  for (int n = 0; n < 7; ++n) {
    auto line = kit::readLine(c[0].get(), 50s);
    ASSERT_TRUE(line) << rig.gate.stderrText();
    std::string id = kit::member(line.text, "id");
    if (id == "late") lateTook = std::chrono::steady_clock::now() - lateSent;
    replies.emplace(id, line.text);
  }
  for (std::size_t k = 1; k < 4; ++k) replies.merge(kit::repliesById(c[k].get(), 6, 50s));
  // It got its permit when the 24 were killed, just before its own 30 s ran out: a run that
  // counted its 30 s from the permit would answer near 60 s.
  EXPECT_GE(lateTook, 29900ms);
  EXPECT_LT(lateTook, 40s);
  ASSERT_EQ(replies.size(), 25u) << rig.gate.stderrText();
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(replies[fmt::format("s{}", i)], fmt::format(R"({{"reply":"get","id":"s{}","failed":"error"}})", i));
  EXPECT_EQ(replies["late"], R"({"reply":"set","id":"late","failed":"error"})");
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(kit::waitDead(kit::toolRun(fmt::format("s{}", i))->pid));
  EXPECT_TRUE(rig.waitForCount(R"(identity="slow" get error)", 24));
  EXPECT_TRUE(rig.waitForCount(R"(identity="slow" set error)", 1));
  // The deadline ends the run, not the stream.
  ASSERT_TRUE(kit::writeAll(c[0].get(), requestLine("get", "after")));
  EXPECT_EQ(kit::readLine(c[0].get()).text, R"({"reply":"get","id":"after"})");
}

TEST_F(GateLimits, OutputHeldOpenPastExitIsAnError) {
  auto c = rig.consumer(1, "held");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "g", stubFields("tag=held-get hold=60000 out=7b7d")) +
                                             requestLine("set", "s", stubFields("tag=held-set hold=60000"))));
  auto get = kit::waitToolRun("held-get");
  auto set = kit::waitToolRun("held-set");
  ASSERT_TRUE(get && set);
  EXPECT_TRUE(kit::quietFor(c.get(), 5s)) << "answered while a descendant still holds the output";
  auto replies = kit::repliesById(c.get(), 2, 45s);
  EXPECT_EQ(replies["g"], R"({"reply":"get","id":"g","failed":"error"})");
  EXPECT_EQ(replies["s"], R"({"reply":"set","id":"s","failed":"error"})");
  EXPECT_TRUE(rig.waitForCount(R"(identity="held" get error)", 1));
  EXPECT_TRUE(rig.waitForCount(R"(identity="held" set error)", 1));
  for (const char* tag : {"held-get", "held-set"}) {
    auto run = kit::toolRun(tag);
    EXPECT_TRUE(run->ended) << tag << " did not exit by itself";
    if (run->holder) ::kill(*run->holder, SIGKILL);
  }
}

TEST_F(GateLimits, ReplyWriteTimesOut) {
  kit::replaceFile(kit::stubRecordDir() + "/big", "\"" + std::string(8 << 20, 'x') + "\"");
  auto c = rig.consumer(1, "stalled");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "big", stubFields("norecord outfile=big"))));
  EXPECT_TRUE(rig.waitForCount(R"(identity="stalled" cannot reply, ending the connection: timeout)", 1, 45s))
      << rig.gate.stderrText();
}

}  // namespace
