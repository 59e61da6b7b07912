// Tests of the consumer protocol: request lines in, replies and pushed lines out.
#include "gate/protocol.hpp"

#include <thread>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "tests/kit/gate_component.hpp"

namespace {

using namespace kit;
using gate::bufferedReader;

struct readOutcome {
  std::vector<std::string> lines;
  std::string partial;
  boost::system::error_code error;
};

// Feeds `bytes` from another thread, then ends the stream, and reads lines until an error.
readOutcome readAll(const std::string& bytes, std::size_t cap = gate::requestLineCap) {
  ioPool pool(1);
  auto [conn, peer] = connectedPair(pool.io());
  std::thread feeder([&peer = peer, &bytes] {
    peer.send(bytes);
    peer.endSending();
  });
  readOutcome out = pool.await([](gate::connection& c,
                                  std::size_t limit) -> asio::awaitable<readOutcome> {
    bufferedReader reader(c);
    readOutcome o;
    for (;;) {
      auto [line, ec] = co_await reader.readLine(limit);
      if (ec) {
        o.partial = line;
        o.error = ec;
        co_return o;
      }
      o.lines.push_back(line);
    }
  }(conn, cap));
  // A refused line leaves the feeder blocked on a full socket: unblock it.
  ::shutdown(conn.native_handle(), SHUT_RDWR);
  feeder.join();
  return out;
}

TEST(ReadRequestLine, SplitsOnLineFeedsOnlyAndKeepsThem) {
  std::string big(10000, 'x');
  auto r = readAll("a\r\n\nb" + big + "\nc\rd\npartial");
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "a\r\n");
  EXPECT_EQ(r.lines[1], "\n");
  EXPECT_EQ(r.lines[2], "b" + big + "\n");
  EXPECT_EQ(r.lines[3], "c\rd\n");
  EXPECT_EQ(r.error, asio::error::eof);
  EXPECT_EQ(r.partial, "partial");
}

TEST(ReadRequestLine, CapCountsTheLineFeed) {
  const std::size_t cap = gate::requestLineCap;
  std::string atCap(cap - 1, ' ');
  atCap += '\n';
  auto ok = readAll(atCap + "next\n");
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), cap);
  EXPECT_EQ(ok.lines[1], "next\n");

  std::string past(cap, ' ');
  past += '\n';
  auto refused = readAll(past + "next\n");
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_EQ(refused.error, gate::protocolErrc::lineTooLong);
  EXPECT_EQ(refused.error.message(), "request line past the cap");
}

struct decodeCase {
  std::string line;
  bool ok;
  std::string request;
  std::string id;
  std::optional<std::string> fields;
};

TEST(DecodeRequest, FixedRecordRules) {
  const decodeCase cases[] = {
      {R"({"request":"get","id":"1"})"
       "\n",
       true, "get", "1", std::nullopt},
      {"{\"request\":\"get\",\"id\":\"1\"}\r\n", true, "get", "1", std::nullopt},
      {R"({"REQUEST":"get","Id":"1"})", true, "get", "1", std::nullopt},
      {R"({"request":"GET","id":"1"})", true, "GET", "1", std::nullopt},
      {R"({"request":"get","id":"1","id":"2"})", true, "get", "2", std::nullopt},
      {R"({"request":"get","id":"1","other":[1,2,{"x":null}]})", true, "get", "1", std::nullopt},
      {R"({"request":"set","id":"1","fields":null})", true, "set", "1", "null"},
      {R"({"request":"get","id":"1","fields":[ 1 , "a\u0041" ,2 ]})", true, "get", "1",
       R"([ 1 , "a\u0041" ,2 ])"},
      {R"({"request":"get","id":"1","fields":1,"FIELDS":{"b" : 2}})", true, "get", "1",
       R"({"b" : 2})"},
      {R"({"request":null,"id":null})", true, "", "", std::nullopt},
      {"null", true, "", "", std::nullopt},
      {R"({"request":"get","id":"\u003c\ud800"})", true, "get", "<\xEF\xBF\xBD", std::nullopt},
      {R"({"request":"get","id":5})", false, "", "", std::nullopt},
      {R"({"request":true,"id":"1"})", false, "", "", std::nullopt},
      {R"({"request":"get","id":5,"id":"1"})", false, "", "", std::nullopt},
      {R"({"request":"get","id":"1"} {"request":"get","id":"2"})", false, "", "", std::nullopt},
      {"\n", false, "", "", std::nullopt},
      {"[1]", false, "", "", std::nullopt},
      {"\"get\"", false, "", "", std::nullopt},
      {"12", false, "", "", std::nullopt},
      {"{\"request\":\"get\"", false, "", "", std::nullopt},
      {std::string(10001, '[') + std::string(10001, ']'), false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    std::optional<gate::streamRequest> r = gate::decodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->request, c.request);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->fields, c.fields);
  }
}

TEST(EncodeReply, MemberOrderEscapesAndCompactFields) {
  struct encodeCase {
    gate::streamReply reply;
    std::optional<std::string> line;
  };
  const encodeCase cases[] = {
      {{"get", "1", "{\"a\": 12345678901234567890}\n", ""},
       "{\"reply\":\"get\",\"id\":\"1\",\"fields\":{\"a\":12345678901234567890}}\n"},
      {{"get", "a<b>&\"\\\n\x01\xE2\x80\xA8", "", ""},
       "{\"reply\":\"get\",\"id\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\"}\n"},
      {{"get", "1", " [ \"<x>\", 1.50e3 , \"\\u0041\" ] ", ""},
       "{\"reply\":\"get\",\"id\":\"1\",\"fields\":[\"\\u003cx\\u003e\",1.50e3,\"\\u0041\"]}\n"},
      {{"set", "7", "", "refused"}, "{\"reply\":\"set\",\"id\":\"7\",\"failed\":\"refused\"}\n"},
      {{"get", "7", "", "error"}, "{\"reply\":\"get\",\"id\":\"7\",\"failed\":\"error\"}\n"},
      {{"get", "1", "\n", ""}, std::nullopt},
      {{"get", "1", "plain text", ""}, std::nullopt},
      {{"get", "1", "{} {}", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.fields);
    EXPECT_EQ(gate::encodeReply(c.reply), c.line);
  }
}

TEST(PushedLine, ExactBytesAndOneCounter) {
  gate::pushNumbers numbers;
  std::string payload = "{ \"k\" :\t\"<v>\" }";
  auto first = gate::pushedLine(numbers, payload);
  auto second = gate::pushedLine(numbers, "{}");
  EXPECT_EQ(*first, "{\"request\":\"set\",\"fields\":" + payload + ",\"id\":\"push-1\"}\n");
  EXPECT_EQ(*second, "{\"request\":\"set\",\"fields\":{},\"id\":\"push-2\"}\n");
}

}  // namespace
