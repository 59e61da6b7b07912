// Consumer streams (reader, writer and answer tasks) and the audience of live streams.
#include "gate/stream.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "gate/deadline_write.hpp"
#include "gate/log.hpp"
#include "gate/peer_pid.hpp"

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
               asio::any_io_executor ex, std::shared_ptr<const streamLimits> limits,
               std::shared_ptr<containerShare> share)
    : conn_(std::move(conn)),
      fd_(conn_.native_handle()),
      identity_(std::move(identity)),
      audience_(std::move(aud)),
      ex_(std::move(ex)),
      limits_(std::move(limits)),
      share_(std::move(share)),
      peerPid_(peerPid(fd_).value_or(0)),
      look_(asio::use_service<answerLook>(ex_.context())) {
  auto& quiet = asio::use_service<quietStreams>(ex_.context());
  if (quiet.enabled()) quiet_ = &quiet;
}

// Only as its context ends can a stream go while its reader waits: the descriptor it holds
// outside the connection is closed here.
stream::~stream() {
  if (quiet_) quiet_->done(*this);
  if (detached_) {
    if (quiet_) quiet_->unwatch(fd_);
    ::close(fd_);
  }
}

std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, asio::any_io_executor ex,
                                  std::shared_ptr<const streamLimits> limits,
                                  std::shared_ptr<containerShare> share) {
  return std::make_shared<stream>(std::move(conn), std::move(identity), std::move(aud),
                                  std::move(ex), std::move(limits), std::move(share));
}

std::shared_ptr<stream> newStream(connection conn, std::string identity,
                                  std::shared_ptr<audience> aud, asio::any_io_executor ex,
                                  streamLimits limits, std::shared_ptr<containerShare> share) {
  return newStream(std::move(conn), std::move(identity), std::move(aud), std::move(ex),
                   std::make_shared<const streamLimits>(std::move(limits)), std::move(share));
}

asio::awaitable<void> stream::read([[maybe_unused]] std::shared_ptr<stream> self,
                                   std::unique_ptr<containerSeat> seat, judgement judged) {
  bufferedReader reader(conn_, &requestBytes_);
  for (;;) {
    if (outstanding_.load() >= limits_->outstanding && !co_await awaitOwnSlot()) break;
    // Between requests the reader waits here, in its own frame: the line's reader is there
    // only while a line is being read.
    std::pair<std::string, boost::system::error_code> got;
    if (!reader.buffered()) {
      reader.idle();
      boost::system::error_code waitError;
      for (;;) {
        if (quiet_) quiet_->waiting(*this);
        std::tie(waitError) = co_await conn_.async_wait(connection::wait_read);
        if (quiet_) quiet_->done(*this);
        if (!std::exchange(leaveAsked_, false) || waitError != asio::error::operation_aborted ||
            gone())
          break;
        // Waited long: out of the reactor until the descriptor stirs or a line must wait for
        // the socket.
        bool left = leaveReactor();
        if (left) {
          co_await parkWait_->async_wait();
          parkWait_.reset();
        }
        if (detached_) {
          waitError = backError_;
          break;
        }
        if (gone()) {
          waitError = asio::error::operation_aborted;
          break;
        }
      }
      if (waitError)
        got.second = waitError;
      else
        reader.readable();
    }
    if (!got.second) got = co_await readRequestLine(reader);
    auto& [line, ec] = got;
    if (!ec) {
      reading_ = false;
      if (handle(line, share_ ? line.size() : 0)) continue;
      break;
    }
    if (std::exchange(reading_, false)) endRequest(0, false);
    if (gone() || ec == asio::error::eof || closedUnderUs(ec)) break;
    if (ec == protocolErrc::lineTooLong)
      logf("identity={} {}", logQuote(identity_),
           "ending the connection: a line past the size a request may weigh");
    else if (ec == protocolErrc::inputBudgetSpent && inputRefused_ == refusal::gate)
      logf("identity={} ending the connection: the gate's unfinished request lines would pass {} "
           "bytes, and container {} holds more than its part{}",
           logQuote(identity_), share_->limitOf(holding::requests, refusal::gate),
           share_->shortId(), peerNote());
    else if (ec == protocolErrc::inputBudgetSpent)
      logf("identity={} ending the connection: its container's unfinished request lines would "
           "pass {} bytes{}",
           logQuote(identity_), share_->limitOf(holding::requests, refusal::container),
           peerNote());
    else
      logf("identity={} cannot read the request: {}", logQuote(identity_), errKind(ec));
    break;
  }
  // Slots handed to this reader that it will not use go on to the next.
  if (share_) {
    spareSlots_ += share_->forget(this);
    returnSpareSlots();
  }
  shutdown();
  seat.reset();
  judged = judgement{};
}

std::string stream::peerNote() const {
  return peerPid_ > 0 ? fmt::format(" (peer pid {})", peerPid_) : std::string();
}

// The reader goes on once an eighth of its limit has been answered rather than at each
// answer: woken once, it reads several lines.
asio::awaitable<bool> stream::awaitOwnSlot() {
  notePause(limitKind::streamOutstanding);
  returnSpareSlots();
  std::size_t resume = limits_->outstanding - std::max<std::size_t>(1, limits_->outstanding / 8);
  wakeAt_.store(resume);
  for (;;) {
    // Said before looking, so an answer that ends in between sees it and wakes the reader.
    readerWaiting_.store(true);
    if (gone()) break;
    if (outstanding_.load() <= resume) break;
    co_await pause();
  }
  readerWaiting_.store(false);
  wakeAt_.store(SIZE_MAX);
  co_return !gone();
}

// Taken only once a line has begun, so that idle connections hold no slot of their container.
bool stream::beginLine() {
  if (share_) {
    if (spareSlots_ > 0) {
      --spareSlots_;
    } else if (!share_->takeRequest(*this)) {
      notePause(limitKind::containerOutstanding);
      return false;
    }
  }
  outstanding_.fetch_add(1);
  look_.inFlight.fetch_add(1, std::memory_order_relaxed);
  reading_ = true;
  return true;
}

// The reader was queued for a slot by beginLine(); it may be handed several at once.
asio::awaitable<bool> stream::awaitLine() {
  std::size_t handed;
  while ((handed = share_->claim(this)) == 0) {
    if (gone()) co_return false;
    co_await pause();
  }
  spareSlots_ = handed - 1;
  outstanding_.fetch_add(1);
  look_.inFlight.fetch_add(1, std::memory_order_relaxed);
  reading_ = true;
  co_return true;
}

// Slots kept for lines that are not there yet would be held from the container's other
// connections for as long as this one stays quiet.
void stream::idle() {
  if (spareSlots_ == 0) return;
  int pending = 0;
  if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) return;
  returnSpareSlots();
}

void stream::returnSpareSlots() {
  if (share_ && spareSlots_ > 0) share_->returnSlots(std::exchange(spareSlots_, 0));
}

void stream::endRequest(std::size_t charged, bool answered) {
  if (share_) share_->endRequest(charged, answered);
  std::size_t left = outstanding_.fetch_sub(1) - 1;
  look_.inFlight.fetch_sub(1, std::memory_order_relaxed);
  if (readerWaiting_.load() && left <= wakeAt_.load()) wake();
}

void stream::wake() {
  woken_.store(true);
  if (signal* s = wake_.load()) s->try_send(boost::system::error_code{});
}

asio::awaitable<void> stream::pause() {
  watchForHangup();
  if (!wakeOwner_) {
    wakeOwner_ = std::make_unique<signal>(ex_, 1);
    wake_.store(wakeOwner_.get());
  }
  // A wake that came before the signal was there, or one the stream's end has passed by.
  if (!woken_.exchange(false) && !gone())
    co_await wakeOwner_->async_receive();
  readerWaiting_.store(false);
}

// A reader that waits reads nothing, so it would see the consumer leave only once it reads
// again; a consumer that closed its connection altogether ends its stream (and its runs) now.
void stream::watchForHangup() {
  if (hangupWatched_) return;
  hangupWatched_ = true;
  conn_.async_wait(connection::wait_error,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     if (!ec) self->shutdown();
                   });
}

// From the quiet set's sweep: the reader has waited a full period. Its wait is cancelled (with
// the hang-up watch, which the next pause sets again), and the reader leaves the reactor.
void stream::quietLongEnough() {
  if (gone()) return;
  if (unwritten_.load(std::memory_order_acquire) != 0) {
    quiet_->waiting(*this);  // a line waits for the socket: the writer needs the reactor
    return;
  }
  leaveAsked_ = true;
  hangupWatched_ = false;
  boost::system::error_code ignored;
  conn_.cancel(ignored);
}

bool stream::leaveReactor() {
  // A line that came meanwhile and waits for the socket keeps the stream where it is.
  if (unwritten_.load(std::memory_order_acquire) != 0) return false;
  boost::system::error_code ec;
  conn_.release(ec);
  if (ec) return false;
  detached_ = true;
  auto outcome = quiet_->watch(fd_, *this);
  if (outcome != quietStreams::watchOutcome::watched) {
    // Refused once, refused each time: the stream stays in the reactor from now on.
    if (outcome == quietStreams::watchOutcome::refused) quiet_ = nullptr;
    backToReactor();
    return false;
  }
  parked_ = true;
  parkWait_ = std::make_unique<timer>(ex_);
  parkWait_->expires_at(timer::time_point::max());
  return true;
}

void stream::backToReactor() {
  boost::system::error_code ec;
  conn_.assign(asio::local::stream_protocol(), fd_, ec);
  if (!ec) {
    detached_ = false;
    return;
  }
  // The reactor has no room for it (the system's limit on watched descriptors): the stream
  // ends, its reader with this error, and its descriptor is closed as it ends.
  backError_ = ec;
}

// Input, a hang-up or an error on the descriptor, a line the socket did not take whole, or
// the stream's end: the reader goes back to the reactor.
void stream::stirred() {
  if (!parked_) return;
  parked_ = false;
  quiet_->unwatch(fd_);
  backToReactor();
  if (parkWait_) parkWait_->cancel();
}

void stream::notePause(limitKind kind) {
  if (share_) {
    if (!share_->episode(kind)) return;
  } else {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   steadyClock::now().time_since_epoch())
                   .count();
    if (pauseLogged_ != 0 && now - pauseLogged_ < 1000) return;
    pauseLogged_ = now;
  }
  switch (kind) {
    case limitKind::streamOutstanding:
      logf("identity={} pausing the reading of requests: {} are outstanding on the connection, "
           "its limit",
           logQuote(identity_), limits_->outstanding);
      break;
    case limitKind::containerOutstanding:
      logf("identity={} pausing the reading of requests: {} are outstanding in container {}, its "
           "limit",
           logQuote(identity_), share_->limits().outstanding, share_->shortId());
      break;
    case limitKind::requestBytes:
      logf("identity={} pausing the reading of requests: container {} holds {} bytes of requests "
           "not yet answered, its limit",
           logQuote(identity_), share_->shortId(),
           share_->limitOf(holding::requests, refusal::container));
      break;
    case limitKind::gateRequestBytes:
      logf("identity={} pausing the reading of requests: the gate holds {} bytes of requests not "
           "yet answered, and container {} more than its part",
           logQuote(identity_), share_->limitOf(holding::requests, refusal::gate),
           share_->shortId());
      break;
    case limitKind::replyBytes:
    case limitKind::gateReplyBytes:
      break;
  }
}

bool stream::takeInput(std::size_t n) {
  inputRefused_ = share_->charge(holding::requests, n);
  return inputRefused_ == refusal::none;
}

// A reader whose own requests are outstanding waits for them to be answered; one with none
// waits for the container's, which are answered within their deadline. When the container has
// none being answered either, its budget is held by lines still unfinished, which may never
// end: the line is refused.
asio::awaitable<bool> stream::awaitRoom() {
  if (gone()) co_return false;
  notePause(inputRefused_ == refusal::gate ? limitKind::gateRequestBytes : limitKind::requestBytes);
  readerWaiting_.store(true);
  // Its own slot beyond those being answered is the line being read.
  if (outstanding_.load() <= 1 && !share_->awaitRoom(*this)) {
    readerWaiting_.store(false);
    co_return false;
  }
  co_await pause();
  co_return !gone();
}

bool stream::takeOutput(std::size_t n) {
  refusal why = share_->charge(holding::replies, n);
  if (why == refusal::none) return true;
  endForReplies(why);
  return false;
}

void stream::endForReplies(refusal why) {
  std::lock_guard lock(sendMu_);  // once, whichever of several workers gets here first
  if (gone()) return;
  if (why == refusal::gate) {
    if (share_->episode(limitKind::gateReplyBytes))
      logf("identity={} the gate would pass {} bytes of replies waiting to be written, and "
           "container {} holds more than its part{}",
           logQuote(identity_), share_->limitOf(holding::replies, refusal::gate),
           share_->shortId(), peerNote());
  } else if (share_->episode(limitKind::replyBytes)) {
    logf("identity={} container {} would pass {} bytes of replies waiting to be written, its "
         "limit{}",
         logQuote(identity_), share_->shortId(),
         share_->limitOf(holding::replies, refusal::container), peerNote());
  }
  logf("identity={} is not draining its connection, dropping it", logQuote(identity_));
  shutdownHoldingSendLock();
}

bool stream::handle(std::string_view line, std::size_t charged) {
  auto refuse = [&](std::string_view why) {
    logf("identity={} {}", logQuote(identity_), why);
    endRequest(charged, false);
    return false;
  };
  if (gone()) {
    endRequest(charged, false);
    return false;
  }
  std::optional<streamRequest> decoded = decodeRequest(line);
  if (!decoded) return refuse("ending the connection: a line that is not a request");
  streamRequest& request = *decoded;
  if (request.request != "get" && request.request != "set")
    return refuse("ending the connection: a line that names no request");
  if (request.id.empty()) return refuse("ending the connection: a request that carries no id");
  answer(std::move(request), charged);
  return true;
}

// The run's worker sends the reply itself: the send path is safe from any thread. The request
// is answered once its reply is queued (or dropped): only then are its slot and bytes free.
void stream::answer(streamRequest request, std::size_t charged) {
  answerContext context{token_, identity_, limits_->runner, share_ ? &outputBytes_ : nullptr,
                        share_ ? std::string_view(share_->id()) : std::string_view{}};
  if (share_) share_->startAnswer();
  auto deliver = [self = shared_from_this(), charged](streamReply reply) {
    self->send(reply);
    // The consumer's next request will find the io thread looking for it.
    if (self->look_.looking.load(std::memory_order_relaxed) &&
        self->look_.inFlight.load(std::memory_order_relaxed) <= answerLook::kFew)
      asio::post(self->ex_, [&look = self->look_] { look.answered = std::chrono::steady_clock::now(); });
    self->endRequest(charged, true);
  };
  if (request.request == "get")
    answerGet(context, std::move(request), std::move(deliver));
  else
    answerSet(context, std::move(request), std::move(deliver));
}

void stream::send(const streamReply& reply) {
  // A get's output was charged as its worker read it; the encoded line takes its place.
  std::size_t held = share_ ? reply.fields.size() : 0;
  auto giveBackOutput = [&] {
    if (held) share_->release(holding::replies, held);
  };
  if (gone()) return giveBackOutput();
  std::optional<std::string> line = encodeReply(reply);
  if (!line) {
    giveBackOutput();
    std::lock_guard lock(sendMu_);  // once, whichever of several workers gets here first
    if (gone()) return;
    logf("identity={} {}, ending the connection: {}", logQuote(identity_), kReplyFault,
         "cannot marshal response");
    shutdownHoldingSendLock();
    return;
  }
  replyCharge charge;
  if (share_) {
    // The line is charged at least what its output was, given back together once written.
    std::size_t need = line->size();
    if (need > held) {
      refusal why = share_->charge(holding::replies, need - held);
      if (why != refusal::none) {
        giveBackOutput();
        endForReplies(why);
        return;
      }
    }
    charge = replyCharge(share_.get(), std::max(need, held));
  }
  enqueue(std::make_shared<const std::string>(std::move(*line)), limits_->replyDeadline,
          kReplyFault, std::move(charge));
}

bool stream::enqueue(std::shared_ptr<const std::string> line, steadyClock::duration deadline,
                     std::string_view fault, replyCharge charge) {
  if (gone()) return false;
  outbound item{std::move(line), deadline, fault, 0, std::move(charge)};
  bool queued;
  if (limits_->beforeSendLock) limits_->beforeSendLock();
  bool startWriter = false;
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
    if (!writing_) {
      // The line goes to a writer of its own; the queue's places are for what comes behind it.
      writing_ = true;
      startWriter = true;
      queued = true;
    } else {
      queued = queued_.size() < limits_->queueCapacity;
      if (queued)
        queued_.push_back(std::move(item));
      else
        unwritten_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  // Outside the lock: on the stream's own thread the writer starts running here, and it takes
  // the lock to look for the next line.
  if (startWriter)
    asio::co_spawn(ex_, write(shared_from_this(), std::move(item)), asio::detached);
  if (queued) return true;
  // Replies come from many workers at once: the first to find the queue full ends the stream,
  // the others see it gone.
  std::lock_guard lock(sendMu_);
  if (gone()) return false;
  logf("identity={} is not draining its connection, dropping it", logQuote(identity_));
  shutdownHoldingSendLock();
  return false;
}

bool stream::push(std::shared_ptr<const std::string> line) {
  return enqueue(std::move(line), limits_->pushDeadline, kPushFault);
}

asio::awaitable<void> stream::write([[maybe_unused]] std::shared_ptr<stream> self,
                                    outbound first) {
  timer deadline(ex_);
  std::optional<outbound> item(std::move(first));
  if (parked_) stirred();
  for (;;) {
    if (gone()) break;
    if (!conn_.is_open()) break;  // a closed connection is the only way arming can fail
    deadline.expires_after(item->deadline);
    boost::system::error_code failure =
        co_await writeBefore(conn_, asio::buffer(*item->line) + item->written, deadline);
    unwritten_.fetch_sub(1, std::memory_order_acq_rel);
    if (failure) {
      if (!gone() && !closedUnderUs(failure))
        logf("identity={} {}, ending the connection: {}", logQuote(identity_), item->fault,
             errKind(failure));
      break;
    }
    item.reset();  // the line and the reply bytes it held
    std::lock_guard lock(sendMu_);
    if (queued_.empty()) {
      // Nothing waits: the writer ends, with the queue's storage, and the next line the socket
      // does not take starts another.
      writing_ = false;
      std::vector<outbound>().swap(queued_);
      co_return;
    }
    item.emplace(std::move(queued_.front()));
    queued_.erase(queued_.begin());
  }
  shutdown();
}

// Lines still queued are dropped as the stream ends, and the reply bytes they held with them;
// none is queued after that, as enqueue finds the stream gone under the same lock. Outside the
// once: a caller there may wait for the once while holding the lock.
void stream::shutdown() {
  end();
  std::vector<outbound> dropped;
  std::lock_guard lock(sendMu_);
  dropped.swap(queued_);
}

void stream::shutdownHoldingSendLock() {
  end();
  std::vector<outbound>().swap(queued_);
}

void stream::end() {
  std::call_once(closeOnce_, [this] {
    token_.cancel();
    if (signal* s = wake_.load()) s->close();
    audience_->remove(this);
    // Ends a blocked read or write at once from whatever thread we are on; the descriptor
    // itself is released on the stream's strand, where its operations are started. Posted, never
    // run inline: callers may hold sendMu_, which the close takes.
    ::shutdown(fd_, SHUT_RDWR);
    asio::post(ex_, [self = shared_from_this()] {
      self->stirred();  // a reader out of the reactor comes back to end
      std::lock_guard lock(self->sendMu_);
      if (std::exchange(self->detached_, false)) {
        ::close(self->fd_);
        return;
      }
      boost::system::error_code ignored;
      self->conn_.close(ignored);
    });
  });
}

void audience::add(const std::shared_ptr<stream>& s) {
  std::lock_guard lock(mu_);
  streams_[s->identity()][s->container()].emplace(s.get(), s);
}

void audience::remove(const stream* s) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(s->identity());
  if (it == streams_.end()) return;
  auto c = it->second.find(s->container());
  if (c == it->second.end()) return;
  c->second.erase(s);
  if (c->second.empty()) it->second.erase(c);
  if (it->second.empty()) streams_.erase(it);
}

std::int64_t audience::forward(const std::string& identity,
                               const std::shared_ptr<const std::string>& line) {
  std::vector<std::shared_ptr<stream>> live;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(identity);
    if (it != streams_.end()) {
      std::size_t n = 0;
      for (const auto& [container, streams] : it->second) n += streams.size();
      live.reserve(n);
      for (const auto& [container, streams] : it->second)
        for (const auto& entry : streams) live.push_back(entry.second);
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
  if (it == streams_.end()) return 0;
  std::size_t n = 0;
  for (const auto& [container, streams] : it->second) n += streams.size();
  return n;
}

std::shared_ptr<audience> newAudience() { return std::make_shared<audience>(); }

asio::awaitable<void> runStream(connection conn, std::string identity,
                                std::shared_ptr<audience> aud, streamLimits limits,
                                std::shared_ptr<containerShare> share) {
  auto ex = co_await asio::this_coro::executor;
  auto s = newStream(std::move(conn), std::move(identity), aud, ex, std::move(limits),
                     std::move(share));
  aud->add(s);
  co_await s->read(s);
}

}  // namespace gate
