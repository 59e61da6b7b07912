// The consumer side of the real gate binary: requests in, tool runs, replies out, and every
// way a stream ends. Each case runs in a namespace of its own with a fresh gate.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/gate_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kit::requestLine;
using kit::stubFields;

constexpr std::size_t kCap = 8388608;

class GateStream : public ::testing::Test {
 protected:
  kit::gateRig rig;
};

TEST_F(GateStream, ToolsGetExactArgumentsInputEnvironmentAndDescriptors) {
  const std::string identity = R"(app "one" two)";
  kit::setDirectives(kit::kResolveTool, "tag=get-none");
  kit::setDirectives(kit::kSetTool, "tag=set-null");
  auto c = rig.consumer(1, identity);

  const std::vector<std::string> getArgv = {"/usr/bin/zorv-config-resolve", "--schema-dir",
                                            "/opt/zorv-sdk/schema/modules", "--fields-stdin", identity};
  const std::vector<std::string> setArgv = {"/usr/bin/zorv-config-set", "--identity", identity,
                                            "--stdin-json", "--schema-dir",
                                            "/opt/zorv-sdk/schema/modules"};
  struct testCase {
    std::string line, tag;
    std::vector<std::string> argv;
    std::string input;
  };
  const std::string arrayFields = R"([ {"stub":"tag=get-array"} ,  12345678901234567890 ,"\u00e9<" ])";
  const std::string objectFields = "{\"stub\":\"tag=set-object\",\t\"k\" : \"v\\n\"\r }";
  const std::vector<testCase> cases = {
      {requestLine("get", "g1", arrayFields), "get-array", getArgv, arrayFields},
      {requestLine("get", "g2"), "get-none", getArgv, ""},
      {requestLine("set", "s1", "null"), "set-null", setArgv, "null"},
      {requestLine("set", "s2", objectFields), "set-object", setArgv, objectFields},
  };
  // What the gate started with, less the activation variables it must clear.
  std::set<std::string> gateEnvironment;
  for (const auto& e : kit::splitNul(kit::readFile(fmt::format("/proc/{}/environ", rig.gate.pid()))))
    if (!e.starts_with("LISTEN_")) gateEnvironment.insert(e);
  ASSERT_FALSE(gateEnvironment.empty());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tag);
    ASSERT_TRUE(kit::writeAll(c.get(), tc.line));
    auto reply = kit::readLine(c.get());
    ASSERT_TRUE(reply) << rig.gate.stderrText();
    EXPECT_EQ(reply.text, fmt::format(R"({{"reply":"{}","id":"{}"}})", tc.line.substr(12, 3),
                                      kit::member(tc.line, "id")));
    auto run = kit::toolRun(tc.tag);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->argv, tc.argv);
    EXPECT_EQ(run->input, tc.input);
    EXPECT_EQ(run->fds, "0 1 2");
    EXPECT_NE(run->pgid, run->pid) << "the tool leads a process group of its own";
    EXPECT_EQ(run->cwd, std::filesystem::current_path().string());
    std::set<std::string> env(run->env.begin(), run->env.end());
    EXPECT_EQ(env, gateEnvironment);
  }
  EXPECT_TRUE(rig.lines().empty()) << rig.gate.stderrText();
}

TEST_F(GateStream, RepliesCarryToolOutputOrTheFailureWord) {
  auto c = rig.consumer(1, "app");
  struct testCase {
    std::string request, id, directives, reply, log;
  };
  const std::vector<testCase> cases = {
      {"get", "big", "out=" + kit::hex("{\"a\": 12345678901234567890}\n"),
       R"({"reply":"get","id":"big","fields":{"a":12345678901234567890}})", ""},
      {"get", "esc", "out=" + kit::hex(" {\"s\" : \"<&>\xe2\x80\xa8\\n\\u0041\" , \"t\":[ true,null ]}\t\r\n"),
       R"({"reply":"get","id":"esc","fields":{"s":"\u003c\u0026\u003e\u2028\n\u0041","t":[true,null]}})", ""},
      {"get", "<lt>", "", R"({"reply":"get","id":"\u003clt\u003e"})", ""},
      {"get", "g6", "exit=6", R"({"reply":"get","id":"g6","failed":"refused"})", R"(identity="app" get refused)"},
      {"get", "g1", "out=7b7d exit=1", R"({"reply":"get","id":"g1","failed":"error"})", R"(identity="app" get error)"},
      {"get", "g3", "exit=3", R"({"reply":"get","id":"g3","failed":"error"})", R"(identity="app" get error)"},
      {"get", "gk", "signal=9", R"({"reply":"get","id":"gk","failed":"error"})", R"(identity="app" get error)"},
      {"set", "s0", "out=" + kit::hex("not json at all"), R"({"reply":"set","id":"s0"})", ""},
      {"set", "s1", "exit=1", R"({"reply":"set","id":"s1","failed":"refused"})", R"(identity="app" set refused)"},
      {"set", "s6", "exit=6", R"({"reply":"set","id":"s6","failed":"error"})", R"(identity="app" set error)"},
      {"set", "st", "signal=15", R"({"reply":"set","id":"st","failed":"error"})", R"(identity="app" set error)"},
  };
  std::map<std::string, std::size_t> wantLog;
  for (const auto& tc : cases) {
    if (!tc.log.empty()) ++wantLog[tc.log];
    ASSERT_TRUE(kit::writeAll(c.get(), requestLine(tc.request, tc.id, stubFields(tc.directives))));
    EXPECT_EQ(kit::readLine(c.get()).text, tc.reply) << tc.id;
  }
  for (const auto& [line, n] : wantLog) EXPECT_TRUE(rig.waitForCount(line, n)) << line;
  std::map<std::string, std::size_t> got;
  for (const auto& l : rig.lines()) ++got[l];
  EXPECT_EQ(got, wantLog);
}

TEST_F(GateStream, IdentityIsQuotedInLogLinesAndPassedAsItIs) {
  // An identity must not be able to break a log line or forge one.
  const std::string identity = "a\"b\\c\td\nzorv-config-gate: e\xc3\xa9";
  auto c = rig.consumer(1, identity);
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "q", stubFields("tag=quoted exit=6"))));
  EXPECT_EQ(kit::readLine(c.get()).text, R"({"reply":"get","id":"q","failed":"refused"})");
  EXPECT_TRUE(rig.waitForCount("identity=\"a\\\"b\\\\c\\td\\nzorv-config-gate: e\xc3\xa9\" get refused", 1))
      << rig.gate.stderrText();
  EXPECT_EQ(rig.lines().size(), 1u) << rig.gate.stderrText();
  auto run = kit::toolRun("quoted");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->argv.back(), identity);
}

TEST_F(GateStream, MissingToolAnswersErrorForEveryRequest) {
  ASSERT_EQ(::unlink(std::string(kit::kSetTool).c_str()), 0);
  auto c = rig.consumer(1, "app");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("set", "a", "{}") + requestLine("set", "b")));
  auto replies = kit::repliesById(c.get(), 2);
  EXPECT_EQ(replies["a"], R"({"reply":"set","id":"a","failed":"error"})");
  EXPECT_EQ(replies["b"], R"({"reply":"set","id":"b","failed":"error"})");
  EXPECT_TRUE(rig.waitForCount(R"(identity="app" set error)", 2));
}

TEST_F(GateStream, RequestLinesDecodeByTheRecordRules) {
  auto c = rig.consumer(1, "app");
  const std::string lines =
      "{\"request\":\"get\",\"id\":\"crlf\"}\r\n"
      R"({"REQUEST":"get","Id":"folded"})" "\n"
      R"({"request":"get","id":"first","id":"later"})" "\n"
      R"({"request":"get","id":"extra","more":[1,{"a":null}],"fields":null,"request":"set"})" "\n"
      " \t{\"request\":\"get\",\"id\":null,\"id\":\"blanks\"} \t\r\n"
      R"({"request":"get","id":"uni\u00e9\ud800"})" "\n";
  ASSERT_TRUE(kit::writeAll(c.get(), lines));
  auto replies = kit::repliesById(c.get(), 6);
  EXPECT_EQ(replies["crlf"], R"({"reply":"get","id":"crlf"})");
  EXPECT_EQ(replies["folded"], R"({"reply":"get","id":"folded"})");
  EXPECT_EQ(replies["later"], R"({"reply":"get","id":"later"})");
  EXPECT_EQ(replies["extra"], R"({"reply":"set","id":"extra"})");
  EXPECT_EQ(replies["blanks"], R"({"reply":"get","id":"blanks"})");
  EXPECT_EQ(replies["uni\xc3\xa9\xef\xbf\xbd"], "{\"reply\":\"get\",\"id\":\"uni\xc3\xa9\xef\xbf\xbd\"}");
  EXPECT_EQ(replies.size(), 6u);
}

TEST_F(GateStream, EveryLineThatIsNoRequestEndsOnlyItsStream) {
  auto bystander = rig.consumer(1, "bystander");
  const std::string notRequest = "ending the connection: a line that is not a request";
  const std::string noRequest = "ending the connection: a line that names no request";
  const std::string noId = "ending the connection: a request that carries no id";
  struct testCase {
    std::string line, log;
  };
  const std::vector<testCase> cases = {
      {"\n", notRequest},
      {"not json\n", notRequest},
      {"[{\"request\":\"get\",\"id\":\"1\"}]\n", notRequest},
      {"\"get\"\n", notRequest},
      {R"({"request":"get","id":"1"} {"request":"get","id":"2"})" "\n", notRequest},
      {R"({"request":"get","id":"1")" "\n", notRequest},
      {R"({"request":"get","id":5})" "\n", notRequest},
      {R"({"request":["get"],"id":"1"})" "\n", notRequest},
      {R"({"request":"get","id":"1","fields":)" + std::string(100000, '[') + std::string(100000, ']') + "}\n",
       notRequest},
      {"null\n", noRequest},
      {R"({"id":"1"})" "\n", noRequest},
      {R"({"request":"GET","id":"1"})" "\n", noRequest},
      {R"({"request":null,"id":"1"})" "\n", noRequest},
      {R"({"reply":"get","id":"1"})" "\n", noRequest},
      {R"({"request":"get"})" "\n", noId},
      {R"({"request":"get","id":null})" "\n", noId},
      {R"({"request":"set","id":""})" "\n", noId},
  };
  unsigned container = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line.substr(0, 60));
    std::string identity = fmt::format("bad-{}", container);
    auto c = rig.consumer(container++, identity);
    ASSERT_TRUE(kit::writeAll(c.get(), tc.line));
    EXPECT_TRUE(kit::expectClosed(c.get(), 10s)) << "the stream stays open or answers";
    EXPECT_TRUE(rig.waitForCount(fmt::format("identity=\"{}\" {}", identity, tc.log), 1))
        << rig.gate.stderrText();
  }
  EXPECT_TRUE(rig.gate.running());
  ASSERT_TRUE(kit::writeAll(bystander.get(), requestLine("get", "still")));
  EXPECT_EQ(kit::readLine(bystander.get()).text, R"({"reply":"get","id":"still"})");
  EXPECT_EQ(rig.lines().size(), cases.size()) << rig.gate.stderrText();
}

// A get line of exactly `size` bytes (its line feed included) whose fields the stub records.
std::string lineOfSize(std::size_t size, const std::string& tag) {
  std::string head = R"({"request":"get","id":")" + tag + R"(","fields":{"stub":"tag=)" + tag + R"(","pad":")";
  std::string tail = "\"}}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(GateStream, RequestLineCapCountsTheLineFeed) {
  const std::string pastCap = "ending the connection: a line past the size a request may weigh";
  {
    auto c = rig.consumer(1, "cap-exact");
    std::string line = lineOfSize(kCap, "exact");
    ASSERT_EQ(line.size(), kCap);
    ASSERT_TRUE(kit::writeAll(c.get(), line));
    auto reply = kit::readLine(c.get(), 20s);
    EXPECT_EQ(reply.text, R"({"reply":"get","id":"exact"})") << rig.gate.stderrText();
    auto run = kit::toolRun("exact");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->input.size(), kCap - std::string(R"({"request":"get","id":"exact","fields":})").size() - 1);
  }
  {
    auto c = rig.consumer(2, "cap-over");
    kit::writeAll(c.get(), lineOfSize(kCap + 1, "over"));
    EXPECT_TRUE(kit::expectClosed(c.get(), 20s));
    EXPECT_TRUE(rig.waitForCount(R"(identity="cap-over" )" + pastCap, 1)) << rig.gate.stderrText();
    EXPECT_FALSE(kit::toolRun("over"));
  }
  {
    // The excess is refused as it arrives: no line feed ever comes.
    auto c = rig.consumer(3, "cap-endless");
    std::string line = lineOfSize(kCap + 1, "endless");
    line.pop_back();
    line.push_back('a');
    kit::writeAll(c.get(), line);
    EXPECT_TRUE(kit::expectClosed(c.get(), 20s));
    EXPECT_TRUE(rig.waitForCount(R"(identity="cap-endless" )" + pastCap, 1)) << rig.gate.stderrText();
  }
}

TEST_F(GateStream, RepliesLeaveInTheOrderTheRunsEnd) {
  auto c = rig.consumer(1, "app");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "first", stubFields("tag=first wait=go-first")) +
                                             requestLine("set", "second", stubFields("tag=second wait=go-second"))));
  ASSERT_TRUE(kit::waitToolRun("first"));
  ASSERT_TRUE(kit::waitToolRun("second"));
  kit::release("go-second");
  EXPECT_EQ(kit::readLine(c.get()).text, R"({"reply":"set","id":"second"})");
  kit::release("go-first");
  EXPECT_EQ(kit::readLine(c.get()).text, R"({"reply":"get","id":"first"})");
}

TEST_F(GateStream, InvalidLineDropsPendingRepliesAndKillsTheirTools) {
  auto c = rig.consumer(1, "app");
  std::string burst;
  for (int i = 0; i < 3; ++i)
    burst += requestLine(i == 1 ? "set" : "get", fmt::format("p{}", i), stubFields(fmt::format("tag=p{} wait=never", i)));
  ASSERT_TRUE(kit::writeAll(c.get(), burst));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto run = kit::waitToolRun(fmt::format("p{}", i));
    ASSERT_TRUE(run);
    pids.push_back(run->pid);
  }
  ASSERT_TRUE(kit::writeAll(c.get(), R"({"request":"get","id":""})" "\n"));
  EXPECT_TRUE(kit::expectClosed(c.get(), 10s)) << "a pending reply was sent";
  for (pid_t pid : pids) EXPECT_TRUE(kit::waitDead(pid)) << "tool " << pid << " still runs";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(kit::toolRun(fmt::format("p{}", i))->ended);
  // The killed runs belong to a stream that is gone: their failures are not logged.
  auto other = rig.consumer(2, "other");
  const std::string noId = R"(identity="app" ending the connection: a request that carries no id)";
  EXPECT_TRUE(rig.waitForCount(noId, 1)) << rig.gate.stderrText();
  EXPECT_EQ(rig.lines(), std::vector<std::string>{noId});
}

TEST_F(GateStream, ConsumerThatLeavesHasItsToolsKilledSilently) {
  struct testCase {
    std::string name;
    bool halfClose;
  };
  for (const testCase& tc : {testCase{"closed", false}, testCase{"half", true}}) {
    SCOPED_TRACE(tc.name);
    auto c = rig.consumer(tc.halfClose ? 2 : 1, tc.name);
    ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "pending", stubFields("tag=" + tc.name + " wait=never"))));
    auto run = kit::waitToolRun(tc.name);
    ASSERT_TRUE(run);
    // A partial last line is never a request.
    ASSERT_TRUE(kit::writeAll(c.get(), R"({"request":"get","id":"partial","fields":{"stub":"tag=partial-)" + tc.name + "\"}}"));
    if (tc.halfClose) {
      ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
      EXPECT_TRUE(kit::expectClosed(c.get(), 10s)) << "a reply came after the consumer's end of stream";
    } else {
      c.reset();
    }
    EXPECT_TRUE(kit::waitDead(run->pid));
    EXPECT_FALSE(kit::toolRun(tc.name)->ended);
  }
  auto other = rig.consumer(3, "other");
  EXPECT_FALSE(kit::toolRun("partial-closed"));
  EXPECT_FALSE(kit::toolRun("partial-half"));
  EXPECT_TRUE(rig.lines().empty()) << rig.gate.stderrText();
}

TEST_F(GateStream, TwentyFifthConcurrentRunWaitsForAPermit) {
  auto a = rig.consumer(1, "perm-a");
  auto b = rig.consumer(2, "perm-b");
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(kit::writeAll((i % 2 ? a : b).get(),
                                  requestLine("get", fmt::format("w{}", i), stubFields(fmt::format("tag=w{} wait=go-w{}", i, i)))));
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(kit::waitToolRun(fmt::format("w{}", i))) << i;
  ASSERT_TRUE(kit::writeAll(a.get(), requestLine("set", "late", stubFields("tag=late"))));
  EXPECT_TRUE(kit::quietFor(a.get(), 500ms));
  EXPECT_FALSE(kit::toolRun("late")) << "a 25th tool runs beside 24";
  kit::release("go-w2");
  EXPECT_EQ(kit::readLine(b.get()).text, R"({"reply":"get","id":"w2"})");
  EXPECT_TRUE(kit::waitToolRun("late"));
  EXPECT_EQ(kit::readLine(a.get()).text, R"({"reply":"set","id":"late"})");
  for (int i = 0; i < 24; ++i) {
    if (i == 2) continue;
    kit::release(fmt::format("go-w{}", i));
    EXPECT_EQ(kit::readLine((i % 2 ? a : b).get()).text, fmt::format(R"({{"reply":"get","id":"w{}"}})", i));
  }
  EXPECT_TRUE(rig.lines().empty()) << rig.gate.stderrText();
}

TEST_F(GateStream, ReplyThatCannotBeEncodedEndsTheStream) {
  const std::vector<std::string> outputs = {"\n", " \t", "plain text", "{} {}", "{\"a\":1", "[1,]"};
  unsigned container = 10;
  for (const auto& out : outputs) {
    SCOPED_TRACE(out);
    std::string identity = fmt::format("enc-{}", container);
    auto c = rig.consumer(container++, identity);
    ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "x", stubFields("out=" + kit::hex(out)))));
    EXPECT_TRUE(kit::expectClosed(c.get(), 10s));
    EXPECT_TRUE(rig.waitForCount(fmt::format(R"(identity="{}" cannot reply, ending the connection: cannot marshal response)", identity), 1))
        << rig.gate.stderrText();
  }
}

TEST_F(GateStream, ConsumerThatDoesNotReadIsDropped) {
  kit::replaceFile(kit::stubRecordDir() + "/mib", "\"" + std::string(1 << 20, 'x') + "\"");
  auto c = rig.consumer(1, "deaf");
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += requestLine("get", fmt::format("m{}", i), stubFields("norecord outfile=mib"));
  ASSERT_TRUE(kit::writeAll(c.get(), burst));
  EXPECT_TRUE(rig.waitForCount(R"(identity="deaf" is not draining its connection, dropping it)", 1))
      << rig.gate.stderrText();
}

// A tool's output is held in the gate's memory: past 16 MiB the tool is killed and the request
// fails, and the stream goes on.
TEST_F(GateStream, ToolOutputPastTheCapIsAnError) {
  kit::replaceFile(kit::stubRecordDir() + "/huge", "\"" + std::string((16 << 20) - 1, 'x') + "\"");
  auto c = rig.consumer(1, "huge");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "big", stubFields("tag=huge outfile=huge"))));
  EXPECT_EQ(kit::readLine(c.get(), 20s).text, R"({"reply":"get","id":"big","failed":"error"})");
  EXPECT_TRUE(rig.waitForCount(R"(identity="huge" get error)", 1)) << rig.gate.stderrText();
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "after")));
  EXPECT_EQ(kit::readLine(c.get()).text, R"({"reply":"get","id":"after"})");
  EXPECT_EQ(rig.lines().size(), 1u) << rig.gate.stderrText();
}

TEST_F(GateStream, ResetByTheConsumerIsLoggedAsARead) {
  auto c = rig.consumer(1, "reset");
  ASSERT_TRUE(kit::writeAll(c.get(), requestLine("get", "unread")));
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  c.reset();  // closed with the reply unread: the gate's side sees a reset, not an end of stream
  EXPECT_TRUE(rig.waitForCount(R"(identity="reset" cannot read the request: connection-reset)", 1))
      << rig.gate.stderrText();
}

// ---- load and faults ---------------------------------------------------------------------------

// 200 consumers, 50 requests each, with up to `window` of a consumer's requests in flight; the
// tool succeeds, declines, fails, dawdles or is killed at random. Every request must get exactly
// one reply with the right word and log line, and afterwards the gate must be back at rest.
void loadAndFaults(kit::gateRig& rig, std::size_t window) {
  constexpr std::size_t kConsumers = 200, kRequests = 50, kContainers = 20;
  // Warm the gate up, then take its resting state.
  { auto warm = rig.consumer(99, "warm"); }
  kit::processFacts resting = kit::restingFacts(rig.gate.pid());

  std::mt19937 rng(20261221);
  struct consumerState {
    common::uniqueFd fd;
    std::vector<std::string> lines;           // requests in sending order
    std::map<std::string, std::string> want;  // id -> reply
    std::map<std::string, std::string> got;
    std::size_t sent = 0, extra = 0;
    std::string pending;
  };
  std::vector<consumerState> consumers(kConsumers);
  std::map<std::string, std::size_t> wantLog;
  for (std::size_t k = 0; k < kConsumers; ++k) {
    auto& c = consumers[k];
    std::string identity = fmt::format("load-{}", k % kContainers);
    for (std::size_t i = 0; i < kRequests; ++i) {
      bool get = rng() % 2 == 0;
      std::string op = get ? "get" : "set", id = fmt::format("c{}-{}", k, i);
      std::string directives = "norecord", failed;
      switch (rng() % 6) {
        case 0: directives += fmt::format(" out={}", kit::hex(fmt::format("{{\"n\":{}}}", i))); break;
        case 1: directives += " exit=1"; failed = get ? "error" : "refused"; break;
        case 2: directives += " exit=6"; failed = get ? "refused" : "error"; break;
        case 3: directives += " exit=3"; failed = "error"; break;
        case 4: directives += fmt::format(" sleep={}", 1 + rng() % 20); break;
        case 5: directives += " signal=9"; failed = "error"; break;
      }
      if (!failed.empty()) {
        c.want[id] = fmt::format(R"({{"reply":"{}","id":"{}","failed":"{}"}})", op, id, failed);
        ++wantLog[fmt::format(R"(identity="{}" {} {})", identity, op, failed)];
      } else if (get && directives.find("out=") != std::string::npos) {
        c.want[id] = fmt::format(R"({{"reply":"get","id":"{}","fields":{{"n":{}}}}})", id, i);
      } else {
        c.want[id] = fmt::format(R"({{"reply":"{}","id":"{}"}})", op, id);
      }
      c.lines.push_back(requestLine(op, id, stubFields(directives)));
    }
    c.fd = rig.connectFrom(static_cast<unsigned>(k % kContainers), identity);
    ASSERT_TRUE(c.fd);
  }
  auto sendMore = [&](consumerState& c) {
    std::string burst;
    while (c.sent < c.lines.size() && c.sent - c.got.size() < window) burst += c.lines[c.sent++];
    if (!burst.empty()) {
      EXPECT_TRUE(kit::writeAll(c.fd.get(), burst));
    }
  };
  for (auto& c : consumers) sendMore(c);

  // Read every connection until each has its replies, whichever order they come in.
  std::size_t complete = 0, closed = 0;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<pollfd> polls;
  for (auto& c : consumers) polls.push_back({c.fd.get(), POLLIN, 0});
  while (complete < kConsumers && std::chrono::steady_clock::now() < deadline) {
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < kConsumers; ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& c = consumers[k];
      char buf[65536];
      ssize_t n = ::read(polls[k].fd, buf, sizeof buf);
      if (n <= 0) {
        polls[k].fd = -1;
        ADD_FAILURE() << "consumer " << k << " closed after " << c.got.size() << " replies"
                      << (closed++ ? "" : "\n" + rig.gate.stderrText().substr(0, 4000));
        ++complete;
        continue;
      }
      c.pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = c.pending.find('\n'); nl != std::string::npos; nl = c.pending.find('\n')) {
        std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        if (!c.got.emplace(kit::member(line, "id"), line).second) ++c.extra;
        if (c.got.size() == kRequests) ++complete;
      }
      sendMore(c);
    }
  }
  ASSERT_EQ(complete, kConsumers) << "replies missing";
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < kConsumers; ++k) {
    EXPECT_EQ(consumers[k].extra, 0u) << "consumer " << k << " got a reply twice";
    for (const auto& [id, want] : consumers[k].want)
      if (consumers[k].got[id] != want && wrong++ < 10) ADD_FAILURE() << "got " << consumers[k].got[id] << " want " << want;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(kit::quietFor(consumers[0].fd.get(), 200ms)) << "more replies than requests";

  consumers.clear();
  for (auto& [line, n] : wantLog) rig.waitForCount(line, n);
  std::map<std::string, std::size_t> gotLog;
  // Readers that pipeline past their container's bound wait, and so do connections past the
  // attestations the gate runs at once: the gate notes both.
  for (const auto& l : rig.lines())
    if (l.find(" pausing the reading of requests: ") == std::string::npos &&
        !l.starts_with("gate socket: waiting before the next accept: "))
      ++gotLog[l];
  EXPECT_EQ(gotLog, wantLog);
  EXPECT_EQ(kit::describe(kit::waitForFacts(rig.gate.pid(), resting, 20s)), kit::describe(resting))
      << kit::describeChildren(rig.gate.pid()) << "gate: " << [&] {
           std::string fds;
           for (const auto& fd : rig.gate.openFds()) fds += fmt::format(" {}={}", fd.fd, fd.target);
           return fds;
         }();
}

TEST_F(GateStream, ManyConsumersEachGetOneRightReplyPerRequestAndNothingLeaks) {
  loadAndFaults(rig, 1);
}

// Runs ending together must not overflow the queue of a consumer that reads.
TEST_F(GateStream, ManyPipeliningConsumersEachGetOneRightReplyPerRequestAndNothingLeaks) {
  loadAndFaults(rig, 50);
}

}  // namespace
