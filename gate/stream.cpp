// Consumer streams (reader, writer and answer tasks) and the audience of live streams.
#include "gate/stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "gate/attest.hpp"
#include "gate/deadline_write.hpp"
#include "gate/log.hpp"

namespace gate {

namespace asio = boost::asio;
using common::logQuote;

namespace {
constexpr std::string_view kReplyFault = "cannot reply";
constexpr std::string_view kPushFault = "cannot deliver a pushed message";

// Errors that mean the connection was closed under the operation.
bool closedUnderUs(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}
}  // namespace

stream::stream(connection conn, std::string identity, std::shared_ptr<audience> aud,
               asio::any_io_executor ex, streamLimits limits)
    : conn_(std::move(conn)),
      fd_(conn_.native_handle()),
      identity_(std::move(identity)),
      audience_(std::move(aud)),
      ex_(std::move(ex)),
      limits_(std::move(limits)),
      out_(ex_, limits_.queueCapacity) {}

std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, asio::any_io_executor ex,
                                  streamLimits limits) {
  return std::make_shared<stream>(std::move(conn), std::move(identity), std::move(aud),
                                  std::move(ex), std::move(limits));
}

asio::awaitable<void> stream::read(inputBudget* budget) {
  bufferedReader reader(conn_, budget);
  for (;;) {
    auto [line, ec] = co_await readRequestLine(reader);
    if (!ec) {
      if (handle(line)) continue;
      break;
    }
    if (gone() || ec == asio::error::eof || closedUnderUs(ec)) break;
    if (ec == protocolErrc::lineTooLong)
      logf("identity={} {}", logQuote(identity_),
           "ending the connection: a line past the size a request may weigh");
    else if (ec == protocolErrc::inputBudgetSpent)
      logf("identity={} ending the connection: its container's unfinished request lines would "
           "pass {} bytes",
           logQuote(identity_), budget->limit());
    else
      logf("identity={} cannot read the request: {}", logQuote(identity_), errKind(ec));
    break;
  }
  shutdown();
}

bool stream::handle(std::string_view line) {
  if (gone()) return false;
  std::optional<streamRequest> decoded = decodeRequest(line);
  if (!decoded) {
    logf("identity={} {}", logQuote(identity_), "ending the connection: a line that is not a request");
    return false;
  }
  streamRequest& request = *decoded;
  if (request.request != "get" && request.request != "set") {
    logf("identity={} {}", logQuote(identity_), "ending the connection: a line that names no request");
    return false;
  }
  if (request.id.empty()) {
    logf("identity={} {}", logQuote(identity_), "ending the connection: a request that carries no id");
    return false;
  }
  answer(std::move(request));
  return true;
}

// The run's worker sends the reply itself: the send path is safe from any thread.
void stream::answer(streamRequest request) {
  answerContext context{token_, identity_, limits_.runner};
  auto deliver = [self = shared_from_this()](streamReply reply) { self->send(reply); };
  if (request.request == "get")
    answerGet(context, std::move(request), std::move(deliver));
  else
    answerSet(context, std::move(request), std::move(deliver));
}

void stream::send(const streamReply& reply) {
  if (gone()) return;
  std::optional<std::string> line = encodeReply(reply);
  if (!line) {
    std::lock_guard lock(sendMu_);  // once, whichever of several workers gets here first
    if (gone()) return;
    logf("identity={} {}, ending the connection: {}", logQuote(identity_), kReplyFault,
         "cannot marshal response");
    shutdown();
    return;
  }
  enqueue(std::make_shared<const std::string>(std::move(*line)), limits_.replyDeadline,
          kReplyFault);
}

bool stream::enqueue(std::shared_ptr<const std::string> line, steadyClock::duration deadline,
                     std::string_view fault) {
  if (gone()) return false;
  outbound item{std::move(line), deadline, fault, 0};
  bool queued;
  {
    // Lines that finish together (a burst of runs, a burst of pushes) would pile up before the
    // writer task gets its turn and overflow the queue of a consumer that reads. So while the
    // writer has nothing unwritten, a line goes straight to the socket, and only what the
    // socket does not take now waits in the queue. Producers take turns here, so a line's
    // rest is queued before anything that comes after it: lines stay whole and in order.
    std::lock_guard lock(sendMu_);
    // Asked again under the lock: shutdown ends the token before it closes the descriptor
    // under this same lock, so a stream that is not gone here still owns its number.
    if (gone()) return false;
    if (unwritten_.load(std::memory_order_acquire) == 0) {
      ssize_t n =
          ::send(fd_, item.line->data(), item.line->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(item.line->size())) return true;
      if (n > 0) item.written = static_cast<std::size_t>(n);
      // A failed send is left to the writer, which meets the same error and reports it.
    }
    unwritten_.fetch_add(1, std::memory_order_acq_rel);
    queued = out_.try_send(boost::system::error_code{}, std::move(item));
    if (!queued) unwritten_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (queued) return true;
  // The queue refuses both when full and when shutdown has closed it. Replies come from many
  // workers at once: the first to find the queue full ends the stream, the others see it gone.
  std::lock_guard lock(sendMu_);
  if (gone()) return false;
  logf("identity={} is not draining its connection, dropping it", logQuote(identity_));
  shutdown();
  return false;
}

bool stream::push(std::shared_ptr<const std::string> line) {
  return enqueue(std::move(line), limits_.pushDeadline, kPushFault);
}

asio::awaitable<void> stream::write() {
  asio::steady_timer deadline(ex_);
  for (;;) {
    auto [ec, item] = co_await out_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || gone()) break;
    if (!conn_.is_open()) break;  // a closed connection is the only way arming can fail
    deadline.expires_after(item.deadline);
    boost::system::error_code failure =
        co_await writeBefore(conn_, asio::buffer(*item.line) + item.written, deadline);
    unwritten_.fetch_sub(1, std::memory_order_acq_rel);
    if (failure) {
      if (!gone() && !closedUnderUs(failure))
        logf("identity={} {}, ending the connection: {}", logQuote(identity_), item.fault,
             errKind(failure));
      break;
    }
  }
  shutdown();
}

void stream::shutdown() {
  std::call_once(closeOnce_, [this] {
    token_.cancel();
    out_.close();
    audience_->remove(this);
    // Ends a blocked read or write at once from whatever thread we are on; the descriptor
    // itself is released on the stream's strand, where its operations are started. Posted, never
    // run inline: callers may hold sendMu_, which the close takes.
    ::shutdown(fd_, SHUT_RDWR);
    asio::post(ex_, [self = shared_from_this()] {
      std::lock_guard lock(self->sendMu_);
      boost::system::error_code ignored;
      self->conn_.close(ignored);
    });
  });
}

void audience::add(const std::shared_ptr<stream>& s) {
  std::lock_guard lock(mu_);
  streams_[s->identity()].emplace(s.get(), s);
}

void audience::remove(const stream* s) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(s->identity());
  if (it == streams_.end()) return;
  it->second.erase(s);
  if (it->second.empty()) streams_.erase(it);
}

std::int64_t audience::forward(const std::string& identity,
                               const std::shared_ptr<const std::string>& line) {
  std::vector<std::shared_ptr<stream>> live;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(identity);
    if (it != streams_.end()) {
      live.reserve(it->second.size());
      for (const auto& entry : it->second) live.push_back(entry.second);
    }
  }
  std::int64_t taken = 0;
  for (const auto& s : live)
    if (s->push(line)) ++taken;
  return taken;
}

std::size_t audience::count(const std::string& identity) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(identity);
  return it == streams_.end() ? 0 : it->second.size();
}

std::shared_ptr<audience> newAudience() { return std::make_shared<audience>(); }

asio::awaitable<void> runStream(connection conn, std::string identity,
                                std::shared_ptr<audience> aud, streamLimits limits,
                                inputBudget* budget) {
  auto ex = co_await asio::this_coro::executor;
  auto s = newStream(std::move(conn), std::move(identity), aud, ex, std::move(limits));
  aud->add(s);
  asio::co_spawn(
      ex, [s]() -> asio::awaitable<void> { co_await s->write(); }, asio::detached);
  co_await s->read(budget);
}

void refuseUnattested(connection& conn, std::string_view failureClass, std::string_view error) {
  logf("no identity attested ({}): {}", failureClass, error);
  boost::system::error_code ignored;
  conn.close(ignored);
}

asio::awaitable<void> serveConsumer(connection conn, std::shared_ptr<const engineInspectors> inspectors,
                                    std::shared_ptr<audience> aud,
                                    std::shared_ptr<containerShares> shares,
                                    streamLimits limits) {
  attestResult attested = co_await attest(conn, *inspectors, "se.zorv.config-id");
  if (!attested) {
    refuseUnattested(conn, attested.fault().failureClass, attested.error());
    co_return;
  }
  admission& r = *attested;
  // The seat is held until the reader has ended, that is until the connection is closed.
  std::unique_ptr<containerSeat> seat = shares->seat(r.containerId);
  if (!seat) {
    logf("identity={} refusing the connection: container {} holds {} connections already, its "
         "limit",
         logQuote(r.identity), r.containerId.substr(0, 12), shares->limits().connections);
    boost::system::error_code ignored;
    conn.close(ignored);
    co_return;
  }
  co_await runStream(std::move(conn), std::move(r.identity), std::move(aud), std::move(limits),
                     seat.get());
}

asio::awaitable<void> serveConsumer(connection conn, std::shared_ptr<const engineInspectors> inspectors,
                                    std::shared_ptr<audience> aud) {
  static const std::shared_ptr<containerShares> shares = std::make_shared<containerShares>();
  return serveConsumer(std::move(conn), std::move(inspectors), std::move(aud), shares,
                       streamLimits{});
}

struct containerSeat::share {
  std::string containerId;
  std::weak_ptr<containerShares> owner;
  std::size_t connections = 0;  // guarded by the owner's mutex
  std::atomic<std::size_t> unfinished{0};
};

containerSeat::containerSeat(std::shared_ptr<share> s, std::size_t inputLimit)
    : share_(std::move(s)), inputLimit_(inputLimit) {}

containerSeat::~containerSeat() {
  if (auto owner = share_->owner.lock()) owner->leave(*share_);
}

bool containerSeat::take(std::size_t n) {
  std::size_t before = share_->unfinished.fetch_add(n, std::memory_order_relaxed);
  if (before + n <= inputLimit_) return true;
  share_->unfinished.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void containerSeat::giveBack(std::size_t n) {
  share_->unfinished.fetch_sub(n, std::memory_order_relaxed);
}

std::unique_ptr<containerSeat> containerShares::seat(const std::string& containerId) {
  std::lock_guard lock(mu_);
  auto& s = shares_[containerId];
  if (!s) {
    s = std::make_shared<containerSeat::share>();
    s->containerId = containerId;
    s->owner = weak_from_this();
  }
  if (s->connections >= limits_.connections) {
    if (s->connections == 0) shares_.erase(containerId);
    return nullptr;
  }
  ++s->connections;
  return std::make_unique<containerSeat>(s, limits_.unfinishedInput);
}

void containerShares::leave(const containerSeat::share& s) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(s.containerId);
  if (it == shares_.end() || it->second.get() != &s) return;
  if (--it->second->connections == 0) shares_.erase(it);
}

std::size_t containerShares::connections(const std::string& containerId) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(containerId);
  return it == shares_.end() ? 0 : it->second->connections;
}

}  // namespace gate
