// The internal leg of the real gate binary: who may use it, how each message shape is served,
// and how a delivery reaches the live streams of its identity.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/gate_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kit::requestLine;
using kit::stubFields;

std::string pushed(std::string_view payload, unsigned n) {
  return fmt::format(R"({{"request":"set","fields":{},"id":"push-{}"}})", payload, n);
}

std::string delivery(std::string_view identity, std::string_view payload) {
  return fmt::format(R"({{"deliver":"{}","payload":{}}})", identity, payload) + "\n";
}

class GateInternal : public ::testing::Test {
 protected:
  // One line on a fresh internal connection; its answer line, or nullopt when the gate closed
  // the connection without one.
  std::optional<std::string> exchange(std::string_view line) {
    auto c = rig.internal();
    EXPECT_TRUE(kit::writeAll(c.get(), line));
    auto r = kit::readLine(c.get(), 10s);
    if (r.status == kit::readStatus::line) return r.text;
    EXPECT_NE(r.status, kit::readStatus::timeout) << "neither answered nor closed";
    EXPECT_EQ(r.text, "") << "a partial answer";
    return std::nullopt;
  }

  kit::gateRig rig;
};

TEST_F(GateInternal, OnlyRootOnTheHostIsServed) {
  // The gate leaves the socket's mode to its umask; let non-root peers reach the peer check.
  ASSERT_EQ(::chmod(std::string(kit::kInternalSocket).c_str(), 0777), 0);
  struct testCase {
    std::string name;
    kit::peerOptions options;
    std::string refusal;  // "%d" stands for the peer's pid; empty: admitted
  };
  const std::string id = kit::containerId(7);
  auto options = [&](kit::cgroupForm form, uid_t uid) {
    kit::peerOptions o;
    o.form = form;
    if (form != kit::cgroupForm::host) o.containerId = id;
    o.uid = uid;
    return o;
  };
  const std::vector<testCase> cases = {
      {"host root", options(kit::cgroupForm::host, 0), ""},
      {"host user", options(kit::cgroupForm::host, 1000),
       "internal leg refused a peer: peer pid %d uid 1000 is not root"},
      {"container root", options(kit::cgroupForm::systemdScope, 0),
       "internal leg refused a peer: peer pid %d runs in container " + id.substr(0, 12) + "; the tool runs on the host"},
      {"container user", options(kit::cgroupForm::cgroupfs, 1000),
       "internal leg refused a peer: peer pid %d uid 1000 is not root"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kit::peerProcess peer(tc.options);
    auto c = peer.connect(std::string(kit::kInternalSocket));
    ASSERT_TRUE(c) << std::strerror(errno);
    // A refused peer may find the connection closed before its line is out.
    kit::writeAll(c.get(), R"({"composition_failed":{"writer":"probe"}})" "\n");
    if (tc.refusal.empty()) {
      EXPECT_EQ(kit::readLine(c.get()).text, R"({"noted":true})");
    } else {
      EXPECT_TRUE(kit::expectClosed(c.get(), 10s));
      std::string line = tc.refusal;
      line.replace(line.find("%d"), 2, std::to_string(peer.pid()));
      EXPECT_TRUE(rig.waitForCount(line, 1)) << rig.gate.stderrText();
    }
  }
  // Only the admitted peer's message was read.
  EXPECT_EQ(rig.count(R"(no pushed message was composed for the write by identity="probe"; no consumer was told)"), 1u);
}

TEST_F(GateInternal, EachMessageShapeIsServedOrRefusedByTheTable) {
  const std::string undecodable = "internal leg refused a message it could not decode";
  const std::string notObject = "internal leg refused a delivery whose payload is not an object";
  const std::string notServed = "internal leg refused a message it does not serve";
  auto noted = [](std::string_view writer) {
    return fmt::format("no pushed message was composed for the write by identity={}; no consumer was told", writer);
  };
  struct testCase {
    std::string line;
    std::optional<std::string> answer;
    std::string log;  // empty: none
  };
  const std::vector<testCase> cases = {
      {"\n", std::nullopt, undecodable},
      {"{\"deliver\":\"x\",\"payload\":{}} {}\n", std::nullopt, undecodable},
      {"{\"deliver\":\"x\",\"payload\":{}\n", std::nullopt, undecodable},
      {"[{\"deliver\":\"x\",\"payload\":{}}]\n", std::nullopt, undecodable},
      {"{\"deliver\":5,\"payload\":{}}\n", std::nullopt, undecodable},
      {"{\"composition_failed\":[]}\n", std::nullopt, undecodable},
      {"{\"composition_failed\":{\"writer\":7}}\n", std::nullopt, undecodable},
      {"{}\n", std::nullopt, notServed},
      {"null\n", std::nullopt, notServed},
      {"{\"other\":1}\n", std::nullopt, notServed},
      {"{\"deliver\":\"x\"}\n", std::nullopt, notObject},
      {delivery("x", "null"), std::nullopt, notObject},
      {delivery("x", "[{}]"), std::nullopt, notObject},
      {delivery("x", "\"{}\""), std::nullopt, notObject},
      {delivery("x", "7"), std::nullopt, notObject},
      {delivery("x", "true"), std::nullopt, notObject},
      {"{\"deliver\":\"nobody\",\"payload\":{},\"composition_failed\":null}\n", R"({"written":0})", ""},
      {"{\"deliver\":\"nobody\",\"payload\":{},\"composition_failed\":{}}\n", std::nullopt, notServed},
      {"{\"deliver\":\"nobody\",\"composition_failed\":{\"writer\":\"w\"}}\n", std::nullopt, notServed},
      {"{\"composition_failed\":{\"writer\":\"w\"},\"payload\":null}\n", std::nullopt, notServed},
      {"{\"composition_failed\":{\"writer\":\"w\"},\"payload\":{}}\n", std::nullopt, notServed},
      {"{\"composition_failed\":{}}\n", R"({"noted":true})", noted(R"("")")},
      {"{\"composition_failed\":{\"writer\":null}}\n", R"({"noted":true})", noted(R"("")")},
      {"{\"deliver\":\"\",\"composition_failed\":{\"writer\":\"a \\\"b\\\"\"},\"more\":[1]}\n",
       R"({"noted":true})", noted(R"("a \"b\"")")},
      {"{\"deliver\":null,\"COMPOSITION_FAILED\":{\"Writer\":\"w1\"}}\r\n", R"({"noted":true})", noted(R"("w1")")},
      {"{\"Deliver\":\"nobody\",\"PAYLOAD\":{}}\r\n", R"({"written":0})", ""},
      {"{\"deliver\":\"x\",\"payload\":null,\"deliver\":\"nobody\",\"payload\":{\"a\":1}}\n", R"({"written":0})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    std::size_t before = tc.log.empty() ? 0 : rig.count(tc.log);
    EXPECT_EQ(exchange(tc.line), tc.answer);
    if (!tc.log.empty()) {
      EXPECT_TRUE(rig.waitForCount(tc.log, before + 1)) << rig.gate.stderrText();
    }
  }
  EXPECT_TRUE(rig.gate.running());
}

TEST_F(GateInternal, DeliveryReachesEveryLiveStreamOfItsIdentityAsTheSameBytes) {
  auto a = rig.consumer(1, "alpha");
  auto b1 = rig.consumer(2, "beta");
  auto b2 = rig.consumer(3, "beta");
  const std::string spaced = "{ \"k\" :\t[ 1 ,2 ] , \"n\": 12345678901234567890, \"s\":\"<a&b>\\u00e9\" }";

  auto leg = rig.internal();
  ASSERT_TRUE(kit::writeAll(leg.get(), delivery("alpha", spaced)));
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":1})");
  EXPECT_EQ(kit::readLine(a.get()).text, pushed(spaced, 1));

  ASSERT_TRUE(kit::writeAll(leg.get(), delivery("nobody", "{}")));
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":0})");

  ASSERT_TRUE(kit::writeAll(leg.get(), delivery("beta", "{\"b\":2}")));
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":2})");
  EXPECT_EQ(kit::readLine(b1.get()).text, pushed("{\"b\":2}", 3));
  EXPECT_EQ(kit::readLine(b2.get()).text, pushed("{\"b\":2}", 3));

  // Numbers run across connections and identities; the skipped one went to nobody.
  auto other = rig.internal();
  ASSERT_TRUE(kit::writeAll(other.get(), delivery("alpha", "{}")));
  EXPECT_EQ(kit::readLine(other.get()).text, R"({"written":1})");
  EXPECT_EQ(kit::readLine(a.get()).text, pushed("{}", 4));

  // Pushed lines mix with replies on the same stream; nothing else arrives.
  ASSERT_TRUE(kit::writeAll(a.get(), requestLine("get", "between")));
  EXPECT_EQ(kit::readLine(a.get()).text, R"({"reply":"get","id":"between"})");
  pollfd p[] = {{b1.get(), POLLIN, 0}, {b2.get(), POLLIN, 0}};
  EXPECT_EQ(::poll(p, 2, 200), 0);

  // A stream that ended no longer counts; its identity stays while another stream lives.
  b1.reset();
  std::string answer;
  for (unsigned n = 5; n < 200 && answer != R"({"written":1})"; ++n) {
    ASSERT_TRUE(kit::writeAll(leg.get(), delivery("beta", "{}")));
    answer = kit::readLine(leg.get()).text;
    EXPECT_EQ(kit::readLine(b2.get()).text, pushed("{}", n));
  }
  EXPECT_EQ(answer, R"({"written":1})");
  // A line may reach the closed stream's writer before its reader has seen the end.
  for (const auto& l : rig.lines())
    EXPECT_EQ(l, R"(identity="beta" cannot deliver a pushed message, ending the connection: connection-reset)");
}

TEST_F(GateInternal, MessagesOnOneConnectionAreAnsweredInOrder) {
  auto a = rig.consumer(1, "alpha");
  auto leg = rig.internal();
  // The last line has no newline: the end of stream serves it, and is not logged itself.
  ASSERT_TRUE(kit::writeAll(leg.get(), delivery("alpha", "{\"n\":1}") +
                                               R"({"composition_failed":{"writer":"alpha"}})" "\n" +
                                               R"({"deliver":"alpha","payload":{"n":2}})"));
  ASSERT_EQ(::shutdown(leg.get(), SHUT_WR), 0);
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":1})");
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"noted":true})");
  EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":1})");
  EXPECT_TRUE(kit::expectClosed(leg.get()));
  EXPECT_EQ(kit::readLine(a.get()).text, pushed("{\"n\":1}", 1));
  EXPECT_EQ(kit::readLine(a.get()).text, pushed("{\"n\":2}", 2));
  // The log line travels through the gate's stderr pipe, not the connection: wait for it.
  const std::string noted =
      R"(no pushed message was composed for the write by identity="alpha"; no consumer was told)";
  EXPECT_TRUE(rig.waitForCount(noted, 1)) << rig.gate.stderrText();
  EXPECT_EQ(rig.lines(), std::vector<std::string>{noted});
}

TEST_F(GateInternal, FaultsOnTheConnectionAreLoggedByKind) {
  auto a = rig.consumer(1, "alpha");
  {
    // Gone before its answer: the push still happens, the reply fails. The gate is held still
    // so that the peer has surely closed before the answer is written.
    auto leg = rig.internal();
    rig.gate.pause();
    ASSERT_TRUE(kit::writeAll(leg.get(), delivery("alpha", "{\"late\":true}")));
    leg.reset();
    rig.gate.resume();
  }
  EXPECT_EQ(kit::readLine(a.get()).text, pushed("{\"late\":true}", 1));
  EXPECT_TRUE(rig.waitForCount("internal leg cannot reply: connection-reset", 1)) << rig.gate.stderrText();
  {
    // Closed with the answer unread: the gate's next read meets a reset.
    auto leg = rig.internal();
    ASSERT_TRUE(kit::writeAll(leg.get(), R"({"composition_failed":{}})" "\n"));
    pollfd p{leg.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }
  EXPECT_TRUE(rig.waitForCount("internal leg cannot read a message: connection-reset", 1)) << rig.gate.stderrText();
  EXPECT_TRUE(rig.gate.running());
}

TEST_F(GateInternal, StreamThatCannotTakePushedLinesIsDropped) {
  const std::string mib = "{\"v\":\"" + std::string(1 << 20, 'x') + "\"}";
  {
    // Its queue fills behind a line the kernel cannot take: the overflowing delivery counts 0.
    auto deaf = rig.consumer(1, "deaf");
    auto leg = rig.internal();
    std::vector<std::string> written;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(kit::writeAll(leg.get(), delivery("deaf", mib)));
      written.push_back(kit::readLine(leg.get()).text);
    }
    auto firstZero = std::find(written.begin(), written.end(), R"({"written":0})") - written.begin();
    EXPECT_TRUE(firstZero == 8 || firstZero == 9) << "first refusal at delivery " << firstZero + 1;
    for (auto i = firstZero; i < 12; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], R"({"written":0})");
    EXPECT_TRUE(rig.waitForCount(R"(identity="deaf" is not draining its connection, dropping it)", 1));
  }
  {
    // One line the consumer never reads: the push deadline ends the stream.
    auto stalled = rig.consumer(2, "stalled");
    auto leg = rig.internal();
    ASSERT_TRUE(kit::writeAll(leg.get(), delivery("stalled", "{\"v\":\"" + std::string(4 << 20, 'y') + "\"}")));
    EXPECT_EQ(kit::readLine(leg.get()).text, R"({"written":1})");
    EXPECT_TRUE(rig.waitForCount(R"(identity="stalled" cannot deliver a pushed message, ending the connection: timeout)", 1, 20s))
        << rig.gate.stderrText();
  }
}

TEST_F(GateInternal, SetToolDeliversTheChangeToEveryStreamOfTheIdentity) {
  auto writer = rig.consumer(1, "shared");
  auto reader = rig.consumer(2, "shared");
  auto bystander = rig.consumer(3, "elsewhere");
  const std::string fields = R"({"stub":"tag=e2e push","theme" : "dark"})";
  ASSERT_TRUE(kit::writeAll(writer.get(), requestLine("set", "change", fields)));
  // The push is queued while the tool still runs, so it comes before the set's own reply.
  EXPECT_EQ(kit::readLine(writer.get()).text, pushed(fields, 1));
  EXPECT_EQ(kit::readLine(writer.get()).text, R"({"reply":"set","id":"change"})");
  EXPECT_EQ(kit::readLine(reader.get()).text, pushed(fields, 1));
  auto run = kit::toolRun("e2e");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->answer, "{\"written\":2}\n");
  pollfd p{bystander.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
}

}  // namespace
