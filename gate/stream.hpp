// Consumer streams and the audience, the registry of live streams by identity.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "gate/accept.hpp"
#include "gate/connection.hpp"
#include "gate/container_shares.hpp"
#include "gate/protocol.hpp"
#include "gate/quiet.hpp"
#include "gate/tool_answers.hpp"
#include "gate/token.hpp"

namespace gate {

// Not an aggregate, on purpose. g++ 12 frees the members of a braced aggregate twice when the
// braces stand in an expression that also co_awaits, so `co_await runStream(...,
// streamLimits{})` freed the tool paths under the live stream. With a declared constructor the
// members are built inside it, out of the coroutine's reach.
struct streamLimits {
  streamLimits() = default;
  std::chrono::steady_clock::duration replyDeadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pushDeadline = std::chrono::seconds(5);
  std::size_t queueCapacity = 8;
  // Requests read and not yet answered; at the bound the reader stops reading.
  std::size_t outstanding = 64;
  runnerLimits runner;
  // Runs between a send's first look at the stream and the send lock, where tests end the
  // stream and hand its descriptor number to another connection.
  std::function<void()> beforeSendLock;
};

// One line waiting for the writer; pushed lines are shared by every stream they go to.
struct outbound {
  std::shared_ptr<const std::string> line;
  std::chrono::steady_clock::duration deadline{};
  std::string_view fault;
  std::size_t written = 0;  // bytes of `line` already on the connection
  replyCharge charge;
};

class audience;

// A stream's reader reads a request only while the stream has fewer than its limit outstanding
// and its container has a slot free; the bytes of a request stay charged to the container from
// its first byte until its reply is queued, and a reply's from its first byte of tool output
// until it has been written. A reader at a bound waits, and the consumer's writes block; a
// stream whose reply would pass the container's budget is ended.
class stream : public std::enable_shared_from_this<stream>, public shareWaiter, private quietMember {
 public:
  // `share` is the container's; streams without one are bounded per stream only.
  stream(connection conn, std::string identity, std::shared_ptr<audience> aud,
         boost::asio::any_io_executor ex, std::shared_ptr<const streamLimits> limits,
         std::shared_ptr<containerShare> share = nullptr);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  const std::string& identity() const { return identity_; }
  // The container the stream is charged to; null for a stream without one.
  const containerShare* container() const { return share_.get(); }
  bool gone() const { return token_.gone(); }

  // Reads requests until the stream ends; `self` keeps the stream meanwhile. The seat and the
  // judgement, when given, are held as long as the reader: the connection counts as the
  // container's, and its descriptor as held, until the reader has ended (answers still
  // running may keep the stream a while longer).
  boost::asio::awaitable<void> read(std::shared_ptr<stream> self,
                                    std::unique_ptr<containerSeat> seat = nullptr,
                                    judgement judged = {});
  // The reader's: takes over the request slot and the `charged` bytes of the line it read,
  // keeps them for the request's answer when the line is a valid request, gives them back when
  // it is not.
  bool handle(std::string_view line, std::size_t charged = 0);
  void send(const streamReply& reply);
  bool enqueue(std::shared_ptr<const std::string> line, std::chrono::steady_clock::duration deadline,
               std::string_view fault, replyCharge charge = {});
  void shutdown();
  // enqueue() with the push deadline and fault.
  bool push(std::shared_ptr<const std::string> line);

  void wake() override;
  std::shared_ptr<shareWaiter> waiterRef() override { return shared_from_this(); }

 private:
  using signal = awaitTuple::as_default_on_t<
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>;

  void answer(streamRequest request, std::size_t charged);
  // The writer: a task only while lines wait for the socket. Started with the first line the
  // socket did not take whole, it writes the lines queued behind it and ends with the queue.
  boost::asio::awaitable<void> write(std::shared_ptr<stream> self, outbound first);
  // Waits while the stream has its limit of requests outstanding; false when it ended.
  boost::asio::awaitable<bool> awaitOwnSlot();
  // A slot in the container for the line whose first bytes are there: taken now, or waited
  // for (false when the stream ended meanwhile).
  bool beginLine();
  boost::asio::awaitable<bool> awaitLine();
  void idle();
  void returnSpareSlots();
  // Ends the request of a slot (`answered` once its answer had started) and its charge.
  void endRequest(std::size_t charged, bool answered);
  boost::asio::awaitable<void> pause();
  void watchForHangup();
  void notePause(limitKind kind);
  void endForReplies(refusal why);
  // shutdown() for a caller that holds sendMu_.
  void shutdownHoldingSendLock();
  void end();
  std::string peerNote() const;

  // Out of the reactor while the reader waits long for its next request (gate/quiet.hpp).
  void quietLongEnough() override;
  void stirred() override;
  // The reader's, asked to leave: true once the descriptor is watched by signal.
  bool leaveReactor();
  // Back into the reactor; when it cannot go back, the descriptor stays detached and
  // `backError_` says why.
  void backToReactor();

  bool takeInput(std::size_t n);
  boost::asio::awaitable<bool> awaitRoom();
  bool takeOutput(std::size_t n);

  // The container's budgets as the reader and the runs see them.
  struct requestBytes final : inputBudget {
    explicit requestBytes(stream& s) : self(s) {}
    bool beginLine() override { return self.beginLine(); }
    boost::asio::awaitable<bool> awaitLine() override { return self.awaitLine(); }
    void idle() override { self.idle(); }
    bool take(std::size_t n) override { return !self.share_ || self.takeInput(n); }
    void giveBack(std::size_t n) override {
      if (self.share_) self.share_->release(holding::requests, n);
    }
    boost::asio::awaitable<bool> awaitRoom() override { return self.awaitRoom(); }
    stream& self;
  };
  struct outputBytes final : outputBudget {
    explicit outputBytes(stream& s) : self(s) {}
    bool take(std::size_t n) override { return self.takeOutput(n); }
    void giveBack(std::size_t n) override { self.share_->release(holding::replies, n); }
    stream& self;
  };

  connection conn_;
  int fd_;  // fixed at creation, so shutdown can end blocked operations from any thread
  std::string identity_;
  std::shared_ptr<audience> audience_;
  boost::asio::any_io_executor ex_;
  const std::shared_ptr<const streamLimits> limits_;  // shared by the gate's streams
  std::shared_ptr<containerShare> share_;
  int peerPid_ = 0;
  // Under sendMu_: the lines behind the writer's, in order, at most queueCapacity; no storage
  // while the writer is not there.
  std::vector<outbound> queued_;
  // Wakes the reader waiting at a bound; a wake it did not wait for only makes it look again.
  // Made by the reader when it first waits: most streams never do.
  std::unique_ptr<signal> wakeOwner_;
  std::atomic<signal*> wake_{nullptr};
  std::atomic<bool> woken_{false};
  // Requests read and not yet answered, and the one being read once its first bytes are there.
  std::atomic<std::size_t> outstanding_{0};
  answerLook& look_;  // its io context's
  bool reading_ = false;  // reader's: the line being read holds a slot
  std::atomic<bool> readerWaiting_{false};
  // An answer that leaves no more than this outstanding wakes the waiting reader.
  std::atomic<std::size_t> wakeAt_{SIZE_MAX};
  std::size_t spareSlots_ = 0;  // reader's: container slots handed to it beyond the line read
  bool hangupWatched_ = false;  // reader's
  refusal inputRefused_ = refusal::none;  // reader's: why the last take of request bytes failed
  std::int64_t pauseLogged_ = 0;  // reader's, for a stream without a share
  requestBytes requestBytes_{*this};
  outputBytes outputBytes_{*this};
  // Lines taken and not yet written whole; the writer is idle exactly when it is zero.
  std::atomic<int> unwritten_{0};
  bool writing_ = false;  // under sendMu_: the writer task is there, with a line in hand
  // Producers take turns at the socket and the queue; the descriptor is closed under it too,
  // so a direct send never meets a number that already belongs to another connection.
  std::mutex sendMu_;
  cancelToken token_;
  std::once_flag closeOnce_;
  // Null when the stream's context keeps every stream in its reactor.
  quietStreams* quiet_ = nullptr;
  // On the stream's thread: the reader, asked to leave the reactor, has not yet done so...
  bool leaveAsked_ = false;
  // ...its descriptor is watched by signal, and the reader waits on `parkWait_` meanwhile...
  bool parked_ = false;
  std::unique_ptr<timer> parkWait_;
  // ...the descriptor is not the connection's (watched by signal, or lost its way back).
  bool detached_ = false;
  boost::system::error_code backError_;
};

class audience {
 public:
  void add(const std::shared_ptr<stream>& s);
  void remove(const stream* s);
  std::int64_t forward(const std::string& identity,
                       const std::shared_ptr<const std::string>& line);
  std::size_t count(const std::string& identity) const;
  // Numbers the lines pushed to the audience, those no stream takes included.
  pushNumbers& pushes() { return pushes_; }

 private:
  using ofOneContainer = std::unordered_map<const stream*, std::shared_ptr<stream>>;

  pushNumbers pushes_;
  mutable std::mutex mu_;
  // By identity, then by container: a push writes to one container's streams one after
  // another. Their consumer is most often one process, which then wakes once for them all
  // instead of once for each when a push goes from container to container.
  std::unordered_map<std::string, std::unordered_map<const containerShare*, ofOneContainer>>
      streams_;
};

std::shared_ptr<audience> newAudience();

std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, boost::asio::any_io_executor ex,
                                  std::shared_ptr<const streamLimits> limits,
                                  std::shared_ptr<containerShare> share = nullptr);
// With a copy of the limits of its own.
std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, boost::asio::any_io_executor ex,
                                  streamLimits limits,
                                  std::shared_ptr<containerShare> share = nullptr);

// Runs an admitted connection as a stream until it ends: registered, and the calling task
// reading. The stream keeps its own copy of the limits, and charges what it holds
// to its container's `share` when one is given.
boost::asio::awaitable<void> runStream(connection conn, std::string identity,
                                       std::shared_ptr<audience> aud, streamLimits limits,
                                       std::shared_ptr<containerShare> share = nullptr);

}  // namespace gate
