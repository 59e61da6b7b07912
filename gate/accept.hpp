// The gate's listeners and the loops that accept on them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "gate/connection.hpp"
#include "gate/quiet.hpp"

namespace gate {

using listenSocket = awaitTuple::as_default_on_t<boost::asio::local::stream_protocol::acceptor>;
using connectionHandler = std::function<boost::asio::awaitable<void>(connection)>;

inline constexpr std::string_view kInternalLegPath = "/run/zorv-config-gate/internal.sock";

// A close-on-exec Unix stream socket bound at `path`, listening with the largest backlog the
// system allows. It neither makes the directory nor removes a file already at the path.
common::result<common::uniqueFd> listenUnix(std::string_view path);

// Descriptors an accept loop leaves free for the tool runs (24 at a time, a handful of pipes
// and a pidfd each) and the attestations under way: a tenant's connection that would take one
// of them is closed at once, with a line that names its peer.
inline constexpr std::size_t kDescriptorReserve = 256;
// Descriptors beyond those that only the internal leg may take, so that a root push is
// answered however many connections the tenants keep open.
inline constexpr std::size_t kInternalReserve = 64;
// Gate-socket connections whose peers are being attested at once; the rest wait in the backlog.
inline constexpr std::size_t kJudgingAtOnce = 64;
// What one attestation may hold at once besides its connection (the peer's pidfd, the engine
// connection, a /proc file), counted while it is under way.
inline constexpr std::size_t kJudgementDescriptors = 4;
// The pause after an accept that found no descriptor or memory, doubled up to the last.
inline constexpr std::chrono::milliseconds kFirstPause{5};
inline constexpr std::chrono::milliseconds kLastPause{1000};

// Threads that run the gate's io_contexts.
unsigned poolThreads();

// An io context's look for the next request: once a reply has gone out on one of its
// connections, the context's thread polls for a moment before it sleeps (ioThreads::run).
class answerLook : public boost::asio::execution_context::service {
 public:
  using key_type = answerLook;
  static inline boost::asio::execution_context::id id;
  explicit answerLook(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  // Set before the context runs, when its thread looks at all.
  std::atomic<bool> looking{false};
  // The context's thread's own: when it last learnt of a reply sent.
  std::chrono::steady_clock::time_point answered{};
  // Requests read on the context's connections and not yet answered; with more than a few,
  // there is no look.
  std::atomic<int> inFlight{0};
  static constexpr int kFew = 8;

 private:
  void shutdown() override {}
};

// How long a stream's reader waits for its next request before the stream leaves its
// context's reactor (gate/quiet.hpp): at least this, at most twice it.
inline constexpr std::chrono::milliseconds kQuietAfter{100};

// The io threads: an io_context each, run by that thread alone. A handler queued for a
// connection wakes the one thread that serves it, never a second one idle beside it, as a
// scheduler shared by several threads does at each handler it queues; and a context run by
// one thread is itself a strand. Accept loops hand each connection to the next context in turn.
class ioThreads {
 public:
  // `quietAfter` 0: every stream stays in its context's reactor.
  explicit ioThreads(unsigned n = poolThreads(), std::chrono::milliseconds quietAfter = kQuietAfter);
  ioThreads(const ioThreads&) = delete;
  ioThreads& operator=(const ioThreads&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& operator[](unsigned i) { return *contexts_[i]; }
  // The context the next connection goes to.
  boost::asio::io_context& next();
  // Runs the first context on the calling thread and each other one on a thread of its own;
  // returns once all have stopped. The contexts do not run out of work: only stop() ends them.
  void run();
  void stop();

 private:
  using workGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<workGuard> work_;
  std::atomic<unsigned> turn_{0};
};

// Descriptors the gate holds that an accept loop judges the reserve on: those open when the
// first loop started, every accepted connection until its handler returns, and what each
// attestation under way may hold. Counted, not read off the number of the last descriptor: the
// kernel hands out the lowest free number, which says nothing about how full the table is.
std::size_t descriptorsHeld();

struct acceptLimits {
  acceptLimits() = default;  // not an aggregate: see streamLimits
  // Descriptors left free beneath the limit for tool runs, and beyond them for the internal
  // leg. A connection that would leave fewer is closed at once, or with `waitAtReserve` left in
  // the backlog until descriptors are given back.
  std::size_t toolReserve = kDescriptorReserve;
  std::size_t internalReserve = 0;
  bool waitAtReserve = false;
  // Connections whose judgement is not yet settled; at the bound the loop accepts no more until
  // one settles. 0: no bound (the judgement settles at once).
  std::size_t judging = 0;
};

// Held by the handler of an accepted connection for as long as it has the connection: the
// connection's descriptor is counted until it is destroyed. A judgement under way (of a loop
// with a bound on them) is settled when the handler says so, or at the latest then.
class judgement {
 public:
  struct state;
  judgement() = default;
  judgement(std::shared_ptr<state> judging, bool counted);
  judgement(judgement&& o) noexcept;
  judgement& operator=(judgement&& o) noexcept;
  ~judgement();
  void settle();

 private:
  void release();
  std::shared_ptr<state> judging_;
  bool counted_ = false;
};

using judgedHandler = std::function<boost::asio::awaitable<void>(connection, judgement)>;

// Accepts for the life of the process; every connection gets a task running `handler`, on the
// next of `threads` when given, else on a strand of its own of the listener's io_context.
// Running out of descriptors or memory pauses the loop (one log line a second at most); any
// other failure to accept, other than the transient ones, ends the process.
boost::asio::awaitable<void> accept(listenSocket& listener, std::string name,
                                    judgedHandler handler, acceptLimits limits,
                                    ioThreads* threads = nullptr);
// With the tool reserve alone and no bound on judgements.
boost::asio::awaitable<void> accept(listenSocket& listener, std::string name, connectionHandler handler);

}  // namespace gate
