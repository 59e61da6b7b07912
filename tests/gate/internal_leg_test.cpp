// Tests of the internal leg: host peers checked, change lines fanned out or refused.
#include "gate/internal_leg.hpp"

#include "gate/attest.hpp"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "tests/kit/gate_component.hpp"

namespace {

using namespace kit;

common::status admitEveryone(gate::connection&) { return {}; }
common::status refuseEveryone(gate::connection&) {
  return common::failure{"peer pid 42 uid 1000 is not root"};
}

class InternalLegTest : public ::testing::Test {
 protected:
  InternalLegTest() {
    limits.checkPeer = admitEveryone;
    consumerLimits.runner.pool = &workers;
  }
  ~InternalLegTest() override {
    consumers.clear();
    eventually([&] { return aud->count("c1") + aud->count("c2") == 0; });
    pool.stop();
  }

  peerEnd leg() {
    auto [conn, peer] = connectedPair(pool.io());
    pool.spawn(gate::serveInternal(std::move(conn), aud, limits));
    return std::move(peer);
  }
  peerEnd& consumer(const std::string& identity) {
    auto [conn, peer] = connectedPair(pool.io());
    std::size_t before = aud->count(identity);
    pool.spawn(gate::runStream(std::move(conn), identity, aud, consumerLimits));
    eventually([&] { return aud->count(identity) > before; });
    consumers.push_back(std::make_unique<peerEnd>(std::move(peer)));
    return *consumers.back();
  }
  static std::string pushed(const std::string& payload, std::uint64_t n) {
    return "{\"request\":\"set\",\"fields\":" + payload + ",\"id\":\"push-" + std::to_string(n) +
           "\"}\n";
  }

  gate::streamLimits consumerLimits;
  gate::internalLimits limits;
  std::shared_ptr<gate::audience> aud = gate::newAudience();
  ioPool pool{2};
  // Destroyed before the io pool: its workers deliver replies to streams on it.
  gate::toolPool workers{24};
  std::vector<std::unique_ptr<peerEnd>> consumers;
};

TEST_F(InternalLegTest, MessagesTheLegDoesNotServe) {
  const std::string prefix = "zorv-config-gate: internal leg refused a ";
  const std::pair<std::string, std::string> cases[] = {
      {"\n", "message it could not decode"},
      {"[]\n", "message it could not decode"},
      {"{\"deliver\":7,\"payload\":{}}\n", "message it could not decode"},
      {"{\"deliver\":\"c1\",\"payload\":{}} x\n", "message it could not decode"},
      {"{\"composition_failed\":\"w\"}\n", "message it could not decode"},
      {"{\"composition_failed\":{\"writer\":1}}\n", "message it could not decode"},
      {"{}\n", "message it does not serve"},
      {"null\n", "message it does not serve"},
      {"{\"deliver\":\"\",\"payload\":{}}\n", "message it does not serve"},
      {"{\"deliver\":\"c1\",\"payload\":{},\"composition_failed\":{}}\n",
       "message it does not serve"},
      {"{\"composition_failed\":{\"writer\":\"w\"},\"payload\":null}\n",
       "message it does not serve"},
      {"{\"deliver\":\"c1\"}\n", "delivery whose payload is not an object"},
      {"{\"deliver\":\"c1\",\"payload\":null}\n", "delivery whose payload is not an object"},
      {"{\"deliver\":\"c1\",\"payload\":[{}]}\n", "delivery whose payload is not an object"},
      {"{\"deliver\":\"c1\",\"payload\":\"{}\"}\n", "delivery whose payload is not an object"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    logCapture log;
    auto host = leg();
    host.send(line + "{}\n");
    EXPECT_TRUE(host.closed());
    EXPECT_EQ(host.unread(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{prefix + message});
  }
}

TEST_F(InternalLegTest, DeliveriesReachEveryLiveStreamAndCountThem) {
  logCapture log;
  auto host = leg();
  // Nobody listens yet, but the delivery still takes its number.
  host.send("{\"deliver\":\"c1\",\"payload\":{}}\n");
  EXPECT_EQ(host.line(), "{\"written\":0}\n");

  auto& a = consumer("c1");
  const std::string spaced = "{ \"k\" : [ 1 ,\t2 ] ,\"s\":\"<\\u0041>\" }";
  host.send("{\"Deliver\":\"c1\",\"PAYLOAD\":" + spaced + ",\"other\":1}\r\n");
  EXPECT_EQ(host.line(), "{\"written\":1}\n");
  EXPECT_EQ(a.line(), pushed(spaced, 2));

  auto& b = consumer("c1");
  auto& other = consumer("c2");
  // Back to back on one connection, answered in order; composition_failed null is absent.
  host.send("{\"deliver\":\"c1\",\"payload\":{\"n\":3},\"composition_failed\":null}\n"
            "{\"deliver\":\"c2\",\"payload\":{\"n\":4}}\n");
  EXPECT_EQ(host.line(), "{\"written\":2}\n");
  EXPECT_EQ(host.line(), "{\"written\":1}\n");
  EXPECT_EQ(a.line(), pushed("{\"n\":3}", 3));
  EXPECT_EQ(b.line(), pushed("{\"n\":3}", 3));
  EXPECT_EQ(other.line(), pushed("{\"n\":4}", 4));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InternalLegTest, CompositionFailuresAreNotedAndTheConnectionStays) {
  logCapture log;
  auto host = leg();
  host.send("{\"composition_failed\":{\"writer\":\"team \\\"a\\\"\"}}\n");
  EXPECT_EQ(host.line(), "{\"noted\":true}\n");
  host.send("{\"COMPOSITION_FAILED\":{}}\n");
  EXPECT_EQ(host.line(), "{\"noted\":true}\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "zorv-config-gate: no pushed message was composed for the write by "
                "identity=\"team \\\"a\\\"\"; no consumer was told",
                "zorv-config-gate: no pushed message was composed for the write by "
                "identity=\"\"; no consumer was told"}));
}

TEST_F(InternalLegTest, ALastLineWithoutNewlineIsServedAndTheEndIsNotLogged) {
  logCapture log;
  auto& c = consumer("c1");
  auto host = leg();
  host.send("{\"deliver\":\"c1\",\"payload\":{}}");
  host.endSending();
  EXPECT_EQ(host.line(), "{\"written\":1}\n");
  EXPECT_TRUE(host.closed());
  EXPECT_EQ(c.line(), pushed("{}", 1));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InternalLegTest, AReadFailureIsLoggedWithItsKind) {
  // A host tool that goes away leaving its answer unread resets the connection.
  logCapture log;
  auto host = leg();
  host.send("{\"deliver\":\"nobody\",\"payload\":{}}\n");
  ASSERT_TRUE(eventually([&] {
    int pending = 0;
    return ::ioctl(host.fd(), FIONREAD, &pending) == 0 && pending > 0;
  }));
  host.close();
  EXPECT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "zorv-config-gate: internal leg cannot read a message: "
                             "connection-reset"});
}

TEST_F(InternalLegTest, ARefusedPeerIsClosedBeforeAnythingIsRead) {
  limits.checkPeer = refuseEveryone;
  logCapture log;
  auto& c = consumer("c1");
  auto host = leg();
  host.send("{\"deliver\":\"c1\",\"payload\":{}}\n");
  EXPECT_TRUE(host.closed());
  EXPECT_EQ(host.unread(), "");
  EXPECT_EQ(c.line(200ms), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: internal leg refused a peer: "
                                                  "peer pid 42 uid 1000 is not root"});
}

TEST_F(InternalLegTest, AnAnswerThePeerDoesNotTakeTimesOut) {
  limits.replyDeadline = 200ms;
  logCapture log;
  auto host = leg();
  // The peer sends without reading until the answers fill the socket.
  int small = 4096;
  ::setsockopt(host.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += "{\"deliver\":\"nobody\",\"payload\":{}}\n";
  std::thread sender([&] { host.send(burst); });
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  host.endSending();
  ::shutdown(host.fd(), SHUT_RD);
  sender.join();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: internal leg cannot reply: timeout"});
}

}  // namespace
