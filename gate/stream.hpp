// Consumer streams and the audience, the registry of live streams by identity.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "gate/connection.hpp"
#include "gate/inspector.hpp"
#include "gate/protocol.hpp"
#include "gate/runner.hpp"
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
  runnerLimits runner;
};

// One line waiting for the writer; pushed lines are shared by every stream they go to.
struct outbound {
  std::shared_ptr<const std::string> line;
  std::chrono::steady_clock::duration deadline{};
  std::string_view fault;
  std::size_t written = 0;  // bytes of `line` already on the connection
};

class audience;

// What one container may hold on the gate socket at once, across all its connections and
// whatever identities they run under.
struct containerLimits {
  std::size_t connections = 1024;
  std::size_t unfinishedInput = std::size_t{64} << 20;  // bytes of request lines not yet ended
};

// One admitted connection's place in its container's share. Its budget is the container's
// unfinished input; the place is given up when the seat is destroyed.
class containerSeat final : public inputBudget {
 public:
  struct share;
  containerSeat(std::shared_ptr<share> s, std::size_t inputLimit);
  ~containerSeat() override;
  containerSeat(const containerSeat&) = delete;
  containerSeat& operator=(const containerSeat&) = delete;
  bool take(std::size_t n) override;
  void giveBack(std::size_t n) override;
  std::size_t limit() const override { return inputLimit_; }

 private:
  std::shared_ptr<share> share_;
  std::size_t inputLimit_;
};

// The connections of every container on the gate socket, by container id.
class containerShares : public std::enable_shared_from_this<containerShares> {
 public:
  explicit containerShares(containerLimits limits = {}) : limits_(limits) {}
  // A seat for one more connection of the container; nullptr when it holds its limit already.
  std::unique_ptr<containerSeat> seat(const std::string& containerId);
  const containerLimits& limits() const { return limits_; }
  std::size_t connections(const std::string& containerId) const;

 private:
  friend class containerSeat;
  void leave(const containerSeat::share& s);
  containerLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<containerSeat::share>> shares_;
};

class stream : public std::enable_shared_from_this<stream> {
 public:
  stream(connection conn, std::string identity, std::shared_ptr<audience> aud,
         boost::asio::any_io_executor ex, streamLimits limits);

  const std::string& identity() const { return identity_; }
  bool gone() const { return token_.gone(); }

  // Reads requests until the stream ends; unfinished lines are charged to `budget` if given.
  boost::asio::awaitable<void> read(inputBudget* budget = nullptr);
  bool handle(std::string_view line);
  void send(const streamReply& reply);
  bool enqueue(std::shared_ptr<const std::string> line, std::chrono::steady_clock::duration deadline,
               std::string_view fault);
  boost::asio::awaitable<void> write();
  void shutdown();
  // enqueue() with the push deadline and fault.
  bool push(std::shared_ptr<const std::string> line);

 private:
  using queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  outbound)>;

  void answer(streamRequest request);

  connection conn_;
  int fd_;  // fixed at creation, so shutdown can end blocked operations from any thread
  std::string identity_;
  std::shared_ptr<audience> audience_;
  boost::asio::any_io_executor ex_;
  const streamLimits limits_;
  queue out_;
  // Lines taken and not yet written whole; the writer is idle exactly when it is zero.
  std::atomic<int> unwritten_{0};
  // Producers take turns at the socket and the queue; the descriptor is closed under it too,
  // so a direct send never meets a number that already belongs to another connection.
  std::mutex sendMu_;
  cancelToken token_;
  std::once_flag closeOnce_;
};

class audience {
 public:
  void add(const std::shared_ptr<stream>& s);
  void remove(const stream* s);
  std::int64_t forward(const std::string& identity,
                       const std::shared_ptr<const std::string>& line);
  std::size_t count(const std::string& identity) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<const stream*, std::shared_ptr<stream>>>
      streams_;
};

std::shared_ptr<audience> newAudience();

std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, boost::asio::any_io_executor ex,
                                  streamLimits limits);

// Runs an admitted connection as a stream until it ends: registered, writer started, and the
// calling task reading. The stream keeps its own copy of the limits. Unfinished request lines
// are charged to `budget` when one is given; the budget must outlive the calling task.
boost::asio::awaitable<void> runStream(connection conn, std::string identity,
                                       std::shared_ptr<audience> aud, streamLimits limits,
                                       inputBudget* budget = nullptr);

// serveConsumer with the container shares to hold connections to and the limits of the stream
// (the gate's are the defaults of containerLimits and streamLimits).
boost::asio::awaitable<void> serveConsumer(connection conn,
                                           std::shared_ptr<const engineInspectors> inspectors,
                                           std::shared_ptr<audience> aud,
                                           std::shared_ptr<containerShares> shares,
                                           streamLimits limits);

void refuseUnattested(connection& conn, std::string_view failureClass, std::string_view error);

// Entry for one accepted gate-socket connection; returns when it is refused or its stream ends.
boost::asio::awaitable<void> serveConsumer(connection conn,
                                           std::shared_ptr<const engineInspectors> inspectors,
                                           std::shared_ptr<audience> aud);

}  // namespace gate
