// The gate's listeners and the loops that accept on them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "gate/connection.hpp"

namespace gate {

using listenSocket = boost::asio::local::stream_protocol::acceptor;
using connectionHandler = std::function<boost::asio::awaitable<void>(connection)>;

inline constexpr std::string_view kInternalLegPath = "/run/zorv-config-gate/internal.sock";

// A close-on-exec Unix stream socket bound at `path`, listening with the largest backlog the
// system allows. It neither makes the directory nor removes a file already at the path.
common::result<common::uniqueFd> listenUnix(std::string_view path);

// Descriptors an accept loop leaves free for the tool runs (24 at a time, a handful of pipes
// and a pidfd each): a tenant's connection that would take one of them is closed at once.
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

// Threads that run the gate's io_context.
unsigned poolThreads();

// Descriptors the gate holds that an accept loop judges the reserve on: those open when the
// first loop started, every accepted connection until its handler returns, and what each
// attestation under way may hold. Counted, not read off the number of the last descriptor: the
// kernel hands out the lowest free number, which says nothing about how full the table is.
std::size_t descriptorsHeld();

// The pid the kernel gives for the peer of a connected socket, 0 when it gives none.
int peerPid(int fd);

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

// Held by the handler of an accepted connection until its peer has been judged; settled when
// it says so or when it is destroyed.
class judgement {
 public:
  struct state;
  judgement() = default;
  explicit judgement(std::shared_ptr<state> s);
  judgement(judgement&& o) noexcept = default;
  judgement& operator=(judgement&& o) noexcept;
  ~judgement();
  void settle();

 private:
  std::shared_ptr<state> state_;
};

using judgedHandler = std::function<boost::asio::awaitable<void>(connection, judgement)>;

// Accepts for the life of the process; every connection gets a strand of its own and a task
// running `handler`. Running out of descriptors or memory pauses the loop (one log line a
// second at most); any other failure to accept, other than the transient ones, ends the
// process.
boost::asio::awaitable<void> accept(listenSocket& listener, std::string name,
                                    judgedHandler handler, acceptLimits limits);
// With the tool reserve alone and no bound on judgements.
boost::asio::awaitable<void> accept(listenSocket& listener, std::string name, connectionHandler handler);

}  // namespace gate
