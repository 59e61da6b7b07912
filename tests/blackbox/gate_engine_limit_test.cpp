// The real gate waits out its 10-second limit on an engine that does not finish answering.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/gate_process.hpp"
#include "tests/kit/peer.hpp"

using namespace kit;

namespace {

struct testCase {
  const char* name;
  cannedReply reply;
  std::string refusal;
};

class EngineLimit : public ::testing::TestWithParam<testCase> {};

TEST_P(EngineLimit, EndsTheCallAtTheLimit) {
  const testCase& c = GetParam();
  engineStandin engine;
  const std::string id = containerId(1);
  engine.setReply(id, c.reply);
  gateProcess gate = gateProcess::activated();
  peerProcess peer(inContainer(id));
  common::uniqueFd conn = peer.connect(gate.socketPath());
  ASSERT_TRUE(engine.waitForCalls(id, 1, 10s));
  EXPECT_TRUE(gate.waitForLog("no identity attested (failed): " + c.refusal + id.substr(0, 12) +
                                  ": i/o timeout",
                              20s))
      << gate.stderrText();
  EXPECT_TRUE(expectClosed(conn.get()));
  // The gate logs before its close reaches the stand-in's thread: wait for the close.
  EXPECT_TRUE(engine.waitIdle()) << "the engine connection is closed at the limit";
}

INSTANTIATE_TEST_SUITE_P(
    Gate, EngineLimit,
    ::testing::Values(testCase{"NeverAnswers", {"", cannedReply::afterReply::hold}, "engine inspect failed for "},
                      testCase{"StallsAfterTheHead",
                           {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"HostConfig\":",
                            cannedReply::afterReply::hold},
                           "engine inspect response unreadable for "}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
