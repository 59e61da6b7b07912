// Tests of quiet streams: a stream whose reader has waited a while leaves its context's reactor,
// is watched by signal, and comes back for whatever it is sent or for its end.
#include "gate/quiet.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gate/accept.hpp"
#include "gate/stream.hpp"
#include "tests/kit/gate_component.hpp"

namespace {

using namespace kit;

// Whether `fd` is in any epoll set of this process, as /proc tells.
bool inAReactor(int fd) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("tfd:") && std::stoi(line.substr(4)) == fd) found = true;
  }
  ::closedir(d);
  return found;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class QuietStreamTest : public ::testing::Test {
 protected:
  QuietStreamTest() {
    limits.runner.toolTimeout = 10s;
    limits.runner.pool = &workers;
    limits.runner.resolveTool = stubs.tool("resolve", "printf '%s' 7");
    runner = std::thread([this] { threads.run(); });
    ioThread();  // the context runs: its quiet set has started
  }
  ~QuietStreamTest() override {
    peers.clear();
    eventually([&] { return aud->count("c1") == 0; });
    threads.stop();
    runner.join();
  }

  struct opened {
    int gateFd;
    ino_t inode;
    std::shared_ptr<gate::stream> stream;
    peerEnd& peer;
  };
  opened open() {
    auto [conn, peer] = connectedPair(threads[0]);
    int fd = conn.native_handle();
    auto s = gate::newStream(std::move(conn), "c1", aud, threads[0].get_executor(), limits);
    aud->add(s);
    // Made and read on the context's thread, as the gate's streams are.
    asio::co_spawn(threads[0], s->read(s), asio::detached);
    peers.push_back(std::make_unique<peerEnd>(std::move(peer)));
    return {fd, inodeOf(fd), s, *peers.back()};
  }
  gate::quietStreams& quiet() { return asio::use_service<gate::quietStreams>(threads[0]); }
  bool watched(std::size_t n) {
    return eventually([&] { return quiet().watched() == n; });
  }
  pid_t ioThread() {
    std::promise<pid_t> tid;
    asio::post(threads[0], [&] { tid.set_value(::gettid()); });
    return tid.get_future().get();
  }

  stubDir stubs;
  gate::streamLimits limits;
  std::shared_ptr<gate::audience> aud = gate::newAudience();
  gate::ioThreads threads{1, 20ms};
  std::thread runner;
  gate::toolPool workers{4};
  std::vector<std::unique_ptr<peerEnd>> peers;
};

const std::string kGet = "{\"request\":\"get\",\"id\":\"1\"}\n";
const std::string kReply = "{\"reply\":\"get\",\"id\":\"1\",\"fields\":7}\n";

TEST_F(QuietStreamTest, AQuietStreamLeavesTheReactorAndComesBackForWhatItIsSent) {
  auto o = open();
  ASSERT_TRUE(watched(1));
  EXPECT_FALSE(inAReactor(o.gateFd));

  // Its next request, and again after it has gone quiet once more.
  for (int round = 0; round < 2; ++round) {
    o.peer.send(kGet);
    EXPECT_EQ(o.peer.line(), kReply) << round;
    ASSERT_TRUE(watched(1)) << round;
    EXPECT_FALSE(inAReactor(o.gateFd)) << round;
  }

  // A pushed line the socket takes whole goes straight to it, and the stream stays out.
  EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>("{}\n")), 1);
  EXPECT_EQ(o.peer.line(), "{}\n");
  EXPECT_EQ(quiet().watched(), 1u);
  // One it does not take whole brings the stream back for its writer, and what follows it comes
  // after it, whole.
  const std::string big = std::string(4 << 20, 'x') + "\n";
  EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>(big)), 1);
  EXPECT_EQ(aud->forward("c1", std::make_shared<const std::string>("{\"n\":1}\n")), 1);
  EXPECT_EQ(o.peer.line(), big);
  EXPECT_EQ(o.peer.line(), "{\"n\":1}\n");
  ASSERT_TRUE(watched(1));
  o.peer.send(kGet);
  EXPECT_EQ(o.peer.line(), kReply);
  EXPECT_EQ(aud->count("c1"), 1u);
}

// Whichever side ends it, a quiet stream's descriptor is closed and nothing is left watched.
TEST_F(QuietStreamTest, AQuietStreamEndsWhicheverSideEndsIt) {
  auto byConsumer = open();
  auto byGate = open();
  ASSERT_TRUE(watched(2));

  byConsumer.peer.close();
  byGate.stream->shutdown();
  EXPECT_TRUE(byGate.peer.closed());
  EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
  EXPECT_TRUE(watched(0));
  for (const opened* o : {&byConsumer, &byGate})
    EXPECT_TRUE(eventually([&] { return inodeOf(o->gateFd) != o->inode; })) << o->gateFd;
}

// When the queue of signals is full, the kernel sends SIGIO in place of those it drops: the
// context then looks at every quiet stream. A stream whose input raised no signal at all
// stands in for one whose signal was dropped.
TEST_F(QuietStreamTest, DroppedSignalsAreMadeUpByALookAtEveryQuietStream) {
  auto lost = open();
  auto other = open();
  ASSERT_TRUE(watched(2));
  int flags = ::fcntl(lost.gateFd, F_GETFL);
  ASSERT_EQ(::fcntl(lost.gateFd, F_SETFL, flags & ~O_ASYNC), 0);
  lost.peer.send(kGet);
  EXPECT_FALSE(lost.peer.line(200ms)) << "the input raised a signal after all";

  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), ioThread(), SIGIO), 0);
  EXPECT_EQ(lost.peer.line(), kReply);
  // The other, with nothing to read, stays out; its requests still bring it back.
  ASSERT_TRUE(watched(2));
  other.peer.send(kGet + kGet);
  EXPECT_EQ(other.peer.line(), kReply);
  EXPECT_EQ(other.peer.line(), kReply);
}

// A consumer that writes its request a byte at a time raises a signal with each byte that
// comes before the stream is back; those left queued name a stream already back, or a
// descriptor since given to another, and change nothing.
TEST_F(QuietStreamTest, SignalsLeftQueuedForAStreamChangeNothing) {
  auto a = open();
  ASSERT_TRUE(watched(1));
  for (char ch : kGet) a.peer.send(std::string_view(&ch, 1));
  EXPECT_EQ(a.peer.line(), kReply);
  ASSERT_TRUE(watched(1));
  // The number goes to a new stream while signals for the old one may still be queued.
  a.peer.close();
  EXPECT_TRUE(eventually([&] { return aud->count("c1") == 0; }));
  auto b = open();
  ASSERT_TRUE(watched(1));
  b.peer.send(kGet);
  EXPECT_EQ(b.peer.line(), kReply);
  EXPECT_EQ(aud->count("c1"), 1u);
}

}  // namespace
