// Tests of consumer streams and the audience: queues, limits, shutdown and pushes.
#include "gate/stream.hpp"

#include <sys/ioctl.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gate/consumer.hpp"
#include "tests/kit/gate_component.hpp"

namespace {

using namespace kit;

// The resolve stub runs the request's fields, a JSON string of shell words, as its script: each
// request says how its tool behaves.
constexpr const char* kScripted = R"sh(cmd=$(cat); cmd=${cmd#\"}; cmd=${cmd%\"}
eval "$(printf '%s' "$cmd" | sed 's/\\"/"/g')")sh";

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    limits.runner.toolTimeout = 10s;
    limits.runner.pool = &workers;
    limits.runner.resolveTool = stubs.tool("resolve", kScripted);
    limits.runner.setTool = stubs.tool("set", "cat > \"$STUBS/set.stdin\"");
  }
  ~StreamTest() override {
    // Streams still open at the end are ended by their peers closing, before the pool stops.
    peers.clear();
    eventually([&] { return aud->count("c1") + aud->count("c2") == 0; });
    // Every request read was counted out again, however it ended: a count left behind would
    // keep the io thread looking for replies that never come.
    EXPECT_TRUE(eventually([&] { return asio::use_service<gate::answerLook>(pool.io()).inFlight.load() == 0; }))
        << asio::use_service<gate::answerLook>(pool.io()).inFlight.load() << " requests still counted in flight";
  }

  peerEnd& open(const std::string& identity = "c1",
                std::shared_ptr<gate::containerShare> share = nullptr) {
    auto [conn, peer] = connectedPair(pool.io());
    std::size_t before = aud->count(identity);
    pool.spawn(gate::runStream(std::move(conn), identity, aud, limits, std::move(share)));
    peers.push_back(std::make_unique<peerEnd>(std::move(peer)));
    eventually([&] { return aud->count(identity) > before; });
    return *peers.back();
  }

  static std::string get(const std::string& id, const std::string& script = "") {
    std::string line = R"({"request":"get","id":")" + id + "\"";
    if (!script.empty()) line += R"(,"fields":")" + script + "\"";
    return line + "}\n";
  }

  stubDir stubs;
  gate::streamLimits limits;
  std::shared_ptr<gate::audience> aud = gate::newAudience();
  ioPool pool{3};
  // Destroyed before the io pool: its workers deliver replies to streams on it.
  gate::toolPool workers{24};
  std::vector<std::unique_ptr<peerEnd>> peers;
};

TEST_F(StreamTest, AnswersRequestsAndEchoesIds) {
  logCapture log;
  auto& c = open();
  c.send(R"({"REQUEST":"get","Id":"1","fields":"printf '{\"a\": 12345678901234567890}\n'"})"
         "\r\n");
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"1\",\"fields\":{\"a\":12345678901234567890}}\n");
  c.send(R"({"request":"get","id":"1","id":"2","extra":[1,{}]})"
         "\n");
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"2\"}\n");
  c.send(R"({"request":"set","id":"<3>","fields":null})"
         "\n");
  EXPECT_EQ(c.line(), "{\"reply\":\"set\",\"id\":\"\\u003c3\\u003e\"}\n");
  EXPECT_EQ(stubs.read("set.stdin"), "null");
  // A line of exactly the cap, line feed included, is still a request.
  std::string atCap = get("cap");
  atCap.insert(atCap.size() - 1, gate::requestLineCap - atCap.size(), ' ');
  c.send(atCap);
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"cap\"}\n");
  // Two requests with one id get two replies.
  c.send(get("same") + get("same"));
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"same\"}\n");
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"same\"}\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StreamTest, RepliesLeaveInTheOrderTheirRunsEnd) {
  auto& c = open();
  c.send(get("slow", "sleep 0.5; echo 1") + get("fast", "echo 2"));
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"fast\",\"fields\":2}\n");
  EXPECT_EQ(c.line(), "{\"reply\":\"get\",\"id\":\"slow\",\"fields\":1}\n");
}

TEST_F(StreamTest, ABurstOfRunsEndingTogetherIsAnsweredInFull) {
  // The runs end at once; their replies must not overflow the queue of a consumer that reads.
  logCapture log;
  auto& c = open();
  std::string burst;
  for (int i = 0; i < 60; ++i) burst += get(fmt::format("b{}", i), "exit 0");
  c.send(burst);
  std::set<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    auto line = c.line();
    ASSERT_TRUE(line) << i << " replies";
    ids.insert(*line);
  }
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StreamTest, FaultyLinesEndTheStreamWithTheirLogLine) {
  const std::string prefix = "zorv-config-gate: identity=\"c1\" ";
  const std::pair<std::string, std::string> cases[] = {
      {"\n", "ending the connection: a line that is not a request"},
      {"[1]\n", "ending the connection: a line that is not a request"},
      {R"({"request":"get","id":5})"
       "\n",
       "ending the connection: a line that is not a request"},
      {R"({"request":"get","id":"1"} {"request":"get","id":"2"})"
       "\n",
       "ending the connection: a line that is not a request"},
      {R"({"reply":"get","id":"1"})"
       "\n",
       "ending the connection: a line that names no request"},
      {R"({"request":"GET","id":"1"})"
       "\n",
       "ending the connection: a line that names no request"},
      {"null\n", "ending the connection: a line that names no request"},
      {R"({"request":"get","id":null})"
       "\n",
       "ending the connection: a request that carries no id"},
      {R"({"request":"set","id":""})"
       "\n",
       "ending the connection: a request that carries no id"},
      {std::string(gate::requestLineCap, ' ') + "\n",
       "ending the connection: a line past the size a request may weigh"},
      {get("ok", "echo"), "cannot reply, ending the connection: cannot marshal response"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(message + " <- " + line.substr(0, 60));
    logCapture log;
    auto& c = open();
    c.send(line);
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
    EXPECT_EQ(c.unread(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{prefix + message});
  }
}

TEST_F(StreamTest, EndingTheStreamKillsItsToolsAndDropsTheirReplies) {
  const std::string record = "echo $$ >> $STUBS/pids; exec sleep 30";
  struct ending {
    std::string name;
    std::function<void(peerEnd&)> act;
    std::vector<std::string> log;
  };
  const ending endings[] = {
      {"invalid line", [](peerEnd& c) { c.send("[]\n"); },
       {"zorv-config-gate: identity=\"c1\" ending the connection: a line that is not a request"}},
      {"consumer ends its side", [](peerEnd& c) { c.endSending(); }, {}},
      {"consumer goes away", [](peerEnd& c) { c.close(); }, {}},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    std::filesystem::remove(stubs.file("pids"));
    logCapture log;
    auto& c = open();
    c.send(get("1", record) + get("2", record) + get("3", record));
    ASSERT_TRUE(eventually([&] {
      std::string pids = stubs.read("pids");
      return std::count(pids.begin(), pids.end(), '\n') == 3;
    }));
    e.act(c);
    if (c.fd() >= 0) {
      EXPECT_TRUE(c.closed());
      EXPECT_EQ(c.unread(), "");
    }
    std::istringstream pids(stubs.read("pids"));
    for (pid_t pid; pids >> pid;) EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }));
    EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
    EXPECT_TRUE(eventually([&] { return workers.available() == 24; }));
    EXPECT_EQ(log.lines(), e.log);
  }
}

// Bytes the consumer has not read yet, once the gate has written some.
bool gateIsWriting(const peerEnd& c) {
  int pending = 0;
  return ::ioctl(c.fd(), FIONREAD, &pending) == 0 && pending > 0;
}

TEST_F(StreamTest, AConsumerThatDoesNotReadIsDroppedWhenEightLinesWait) {
  logCapture log;
  auto& c = open();
  auto big = std::make_shared<const std::string>(std::string(4 << 20, 'x') + "\n");
  EXPECT_EQ(aud->forward("c1", big), 1);
  ASSERT_TRUE(eventually([&] { return gateIsWriting(c); }));
  auto small = std::make_shared<const std::string>("{}\n");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(aud->forward("c1", small), 1) << i;
  EXPECT_EQ(aud->forward("c1", small), 0);
  EXPECT_EQ(aud->count("c1"), 0u);
  EXPECT_EQ(aud->forward("c1", small), 0);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "zorv-config-gate: identity=\"c1\" is not draining its connection, "
                             "dropping it"});
}

// A writer runs only while lines wait for the socket: each backlog, however many come one
// after another on the stream, is written whole and in order, and so is what comes between.
TEST_F(StreamTest, EachBacklogIsWrittenWholeAndInOrder) {
  auto& c = open();
  const std::string bigLine = std::string(4 << 20, 'x') + "\n";
  auto big = std::make_shared<const std::string>(bigLine);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(aud->forward("c1", big), 1);
    ASSERT_TRUE(eventually([&] { return gateIsWriting(c); }));
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>(fmt::format("{{\"n\":{}}}\n", i))), 1);
    EXPECT_EQ(c.line(), bigLine);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.line(), fmt::format("{{\"n\":{}}}\n", i));
    EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>("{}\n")), 1);
    EXPECT_EQ(c.line(), "{}\n");
  }
  EXPECT_EQ(aud->count("c1"), 1u);
}

TEST_F(StreamTest, AWriteThatOutlivesItsDeadlineEndsTheStream) {
  limits.replyDeadline = 300ms;
  limits.pushDeadline = 200ms;
  const std::string bigNumber = "head -c 4000000 /dev/zero | tr -c 1 1";
  struct stalled {
    std::function<void(peerEnd&)> act;
    std::string log;
  };
  const stalled cases[] = {
      {[&](peerEnd&) {
         aud->forward("c1", std::make_shared<const std::string>(std::string(4 << 20, 'x') + "\n"));
       },
       "zorv-config-gate: identity=\"c1\" cannot deliver a pushed message, ending the connection: "
       "timeout"},
      {[&](peerEnd& c) { c.send(get("big", bigNumber)); },
       "zorv-config-gate: identity=\"c1\" cannot reply, ending the connection: timeout"},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.log);
    logCapture log;
    auto& c = open();
    s.act(c);
    ASSERT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
    EXPECT_TRUE(gateIsWriting(c));
    EXPECT_EQ(log.lines(), std::vector<std::string>{s.log});
  }
}

TEST_F(StreamTest, AReadFailureIsLoggedWithItsKind) {
  // A consumer that goes away leaving a line of ours unread resets the connection.
  logCapture log;
  auto& c = open();
  EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>("{}\n")), 1);
  ASSERT_TRUE(eventually([&] { return gateIsWriting(c); }));
  c.close();
  EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
  EXPECT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "zorv-config-gate: identity=\"c1\" cannot read the request: "
                             "connection-reset"});
}

// The gate builds a stream's limits in the very expression that awaits the stream. The stream
// must own all of them past that expression, up to its end: g++ 12 once freed their strings a
// second time there, under a stream still holding them.
TEST_F(StreamTest, LimitsBuiltWhereTheStreamIsAwaitedLiveAsLongAsTheStream) {
  for (int round = 0; round < 3; ++round) {
    auto [conn, peer] = connectedPair(pool.io());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    pool.spawn([](gate::connection c, std::shared_ptr<gate::audience> a,
                  std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      co_await gate::runStream(std::move(c), "c1", std::move(a), gate::streamLimits{});
      *done = true;
    }(std::move(conn), aud, finished));
    ASSERT_TRUE(eventually([&] { return aud->count("c1") == 1; }));
    auto line = std::make_shared<const std::string>("{\"round\":1}\n");
    EXPECT_EQ(aud->forward("c1", line), 1);
    EXPECT_EQ(peer.line(), *line);
    peer.close();
    EXPECT_TRUE(eventually([&] { return finished->load(); }));
    EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
  }
}

TEST_F(StreamTest, ForwardReachesEveryLiveStreamOfTheIdentityWithOneLine) {
  auto& a = open("c1");
  auto& b = open("c1");
  auto& other = open("c2");
  auto line = std::make_shared<const std::string>("{\"request\":\"set\",\"fields\":{},\"id\":\"push-9\"}\n");
  EXPECT_EQ(aud->forward("c1", line), 2);
  EXPECT_EQ(aud->forward("nobody", line), 0);
  EXPECT_EQ(a.line(), *line);
  EXPECT_EQ(b.line(), *line);
  EXPECT_EQ(aud->forward("c2", line), 1);
  EXPECT_EQ(other.line(), *line);
  a.close();
  ASSERT_TRUE(eventually([&] { return aud->count("c1") == 1; }));
  EXPECT_EQ(aud->forward("c1", line), 1);
  EXPECT_EQ(b.line(), *line);
  b.close();
  EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
  EXPECT_EQ(aud->count("c2"), 1u);
}

TEST_F(StreamTest, ShutdownRunsOnceUnderConcurrentCallersAndForwards) {
  logCapture log;  // full queues are expected here
  for (int round = 0; round < 20; ++round) {
    auto [conn, peer] = connectedPair(pool.io());
    asio::any_io_executor strand = asio::make_strand(pool.io());
    auto s = gate::newStream(std::move(conn), "c1", aud, strand, limits);
    aud->add(s);
    // Every other round the consumer's socket is full first, so that lines queue behind the
    // writer's and the stream is dropped for them while others end it.
    if (round % 2) {
      EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>(std::string(4 << 20, 'x') + "\n")), 1);
    }
    auto line = std::make_shared<const std::string>("{}\n");
    std::atomic<int> taken{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        for (int j = 0; j < 50; ++j) taken += static_cast<int>(aud->forward("c1", line));
      });
      callers.emplace_back([&] { s->shutdown(); });
    }
    for (auto& t : callers) t.join();
    // Every caller has returned, so the connection is already shut for the consumer.
    EXPECT_TRUE(peer.closed(0ms));
    EXPECT_EQ(aud->count("c1"), 0u);
    EXPECT_TRUE(s->gone());
    EXPECT_EQ(aud->forward("c1", line), 0);
    EXPECT_LE(taken.load(), 200);
  }
}

// A push goes to one container's streams one after another, however their connections came
// in: a container's consumer, most often one process, then wakes once for the lot.
TEST_F(StreamTest, APushWritesToOneContainerAfterAnother) {
  auto shares = std::make_shared<gate::containerShares>(gate::containerLimits{});
  std::vector<std::unique_ptr<gate::containerSeat>> seats;
  std::vector<std::pair<int, peerEnd*>> opened;  // container, consumer
  for (int c = 0; c < 3; ++c) seats.push_back(shares->seat(std::string(63, '0') + std::to_string(c)));
  // Each send looks at which consumers have their line so far.
  std::vector<std::set<int>> seen;
  limits.beforeSendLock = [&] {
    std::set<int> have;
    for (std::size_t i = 0; i < opened.size(); ++i) {
      int pending = 0;
      if (::ioctl(opened[i].second->fd(), FIONREAD, &pending) == 0 && pending > 0) have.insert(static_cast<int>(i));
    }
    seen.push_back(have);
  };
  for (int i = 0; i < 12; ++i) opened.emplace_back(i % 3, &open("c1", seats[static_cast<std::size_t>(i % 3)]->share()));
  ASSERT_EQ(aud->forward("c1", std::make_shared<const std::string>("{}\n")), 12);
  ASSERT_EQ(seen.size(), 12u);
  // The order the consumers got the line in: each send adds the one written before it.
  std::vector<int> order;
  std::set<int> before;
  for (std::size_t k = 1; k <= seen.size(); ++k) {
    const std::set<int>& now = k < seen.size() ? seen[k] : std::set<int>{};
    for (int i : now)
      if (!before.count(i)) order.push_back(opened[static_cast<std::size_t>(i)].first);
    before = now;
  }
  order.resize(11);  // the last send has no look after it
  int changes = 0;
  for (std::size_t k = 1; k < order.size(); ++k) changes += order[k] != order[k - 1];
  EXPECT_EQ(changes, 2) << "containers visited more than once";
  for (auto& [c, peer] : opened) EXPECT_EQ(peer->line(), "{}\n");
}

// A stream that ends while a line is on its way to its socket may have its descriptor number
// given to another connection before the line gets there: that connection must get nothing.
TEST_F(StreamTest, ALineForAStreamThatEndsNeverReachesTheNumbersNextOwner) {
  asio::io_context io;  // run only here, so the test says when the stream's close runs
  auto [conn, peer] = connectedPair(io);
  const int number = conn.native_handle();
  std::shared_ptr<gate::stream> s;
  int stranger[2] = {-1, -1};
  limits.beforeSendLock = [&] {
    s->shutdown();
    io.poll();
    ASSERT_EQ(::fcntl(number, F_GETFD), -1) << "the stream's descriptor is still open";
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stranger), 0);
    // The lowest free number is likely the one just freed; if not, it is put there.
    if (stranger[0] != number) {
      ASSERT_EQ(::dup3(stranger[0], number, O_CLOEXEC), number);
      ::close(std::exchange(stranger[0], number));
    }
  };
  s = gate::newStream(std::move(conn), "c1", aud, io.get_executor(), limits);
  aud->add(s);
  EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>("{}\n")), 0);
  ASSERT_GE(stranger[1], 0);
  char byte;
  EXPECT_EQ(::recv(stranger[1], &byte, 1, MSG_DONTWAIT), -1) << "a line reached the other connection";
  EXPECT_TRUE(peer.closed(0ms));
  ::close(stranger[0]);
  ::close(stranger[1]);
}

// A reader at a bound stops reading until requests are answered: the runs past the bound start
// only then, and every request is answered.
TEST_F(StreamTest, AReaderAtABoundWaitsForItsRequestsToBeAnswered) {
  const std::string wait = R"(echo $$ >> $STUBS/started; while [ ! -e $STUBS/go ]; do sleep 0.02; done)";
  const std::string line = get("r", wait);
  struct bound {
    std::string name;
    std::size_t streamOutstanding, containerOutstanding, requestBytes;
    std::string log;
  };
  const bound bounds[] = {
      {"requests on the connection", 2, 256, 1 << 20,
       "pausing the reading of requests: 2 are outstanding on the connection, its limit"},
      {"requests of the container", 64, 2, 1 << 20,
       "pausing the reading of requests: 2 are outstanding in container 0123456789ab, its limit"},
      {"request bytes of the container", 64, 256, 2 * line.size() + 10,
       fmt::format("pausing the reading of requests: container 0123456789ab holds {} bytes of "
                   "requests not yet answered, its limit",
                   2 * line.size() + 10)},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    std::filesystem::remove(stubs.file("started"));
    std::filesystem::remove(stubs.file("go"));
    limits.outstanding = b.streamOutstanding;
    gate::containerLimits cl;
    cl.outstanding = b.containerOutstanding;
    cl.requestBytes = b.requestBytes;
    auto shares = std::make_shared<gate::containerShares>(cl);
    auto seat = shares->seat(std::string(64, '0').replace(0, 12, "0123456789ab"));
    logCapture log;
    auto& c = open("c1", seat->share());
    c.send(get("1", wait) + get("2", wait) + get("3", wait) + get("4", wait));
    auto started = [&] {
      std::string pids = stubs.read("started");
      return std::count(pids.begin(), pids.end(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return started() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(started(), 2);
    std::ofstream(stubs.file("go")) << "";
    std::set<std::string> replies;
    for (int i = 0; i < 4; ++i)
      if (auto r = c.line()) replies.insert(*r);
    EXPECT_EQ(replies.size(), 4u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: identity=\"c1\" " + b.log});
    c.close();
    EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
    EXPECT_TRUE(eventually([&] { return seat->share()->held(gate::holding::requests) == 0; }));
  }
  limits.outstanding = 64;
}

// Tool output counts against the container's reply bytes as it arrives: a stream whose reply
// would pass them is ended, and what it held is given back.
TEST_F(StreamTest, AReplyPastTheContainersReplyBytesEndsTheStream) {
  gate::containerLimits cl;
  cl.replyBytes = 3000;
  auto shares = std::make_shared<gate::containerShares>(cl);
  auto seat = shares->seat(std::string(64, 'f'));
  logCapture log;
  auto& small = open("c1", seat->share());
  small.send(get("small", R"(printf '\"%01000d\"' 0)"));
  EXPECT_EQ(small.line()->size(), 1041u);
  auto& big = open("c1", seat->share());
  big.send(get("big", R"(printf '\"%04000d\"' 0)"));
  EXPECT_TRUE(big.closed());
  EXPECT_EQ(big.unread(), "");
  EXPECT_TRUE(eventually([&] { return seat->share()->held(gate::holding::replies) == 0; }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             fmt::format("zorv-config-gate: identity=\"c1\" container ffffffffffff "
                                         "would pass 3000 bytes of replies waiting to be written, "
                                         "its limit (peer pid {})",
                                         ::getpid()),
                             "zorv-config-gate: identity=\"c1\" is not draining its connection, "
                             "dropping it"}));
  // The stream within the budget goes on.
  small.send(get("again", "exit 0"));
  EXPECT_EQ(small.line(), "{\"reply\":\"get\",\"id\":\"again\"}\n");
}

TEST_F(StreamTest, ARefusedPeerIsLoggedAndClosed) {
  logCapture log;
  auto [conn, peer] = connectedPair(pool.io());
  gate::refuseUnattested(conn, "refused", "peer pid 7 runs in no container");
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(peer.unread(), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: no identity attested "
                                                  "(refused): peer pid 7 runs in no container"});
}

}  // namespace
