// Container shares: what each container may make the gate hold across all its connections
// (connections, requests outstanding, request bytes, reply bytes), and what all of them may
// hold together.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gate {

// Not an aggregate, on purpose: see streamLimits.
struct containerLimits {
  containerLimits() = default;
  std::size_t connections = 1024;
  // Requests read and not yet answered, across the container's connections.
  std::size_t outstanding = 256;
  // Bytes of request lines from their first byte until their reply is queued.
  std::size_t requestBytes = std::size_t{64} << 20;
  // Bytes of encoded replies waiting to be written, and of get output as a worker reads it.
  std::size_t replyBytes = std::size_t{64} << 20;
  // The same two, across all containers.
  std::size_t gateRequestBytes = std::size_t{1} << 30;
  std::size_t gateReplyBytes = std::size_t{1} << 30;
};

// The two kinds of bytes a container is charged for.
enum class holding { requests = 0, replies = 1 };

// Why a charge was refused: the container's own limit, or the gate's total while the container
// holds more than its part of it (the total over the containers holding any).
enum class refusal { none, container, gate };

// The limits that pause or end something, each logged once per episode.
enum class limitKind {
  streamOutstanding,
  containerOutstanding,
  requestBytes,
  gateRequestBytes,
  replyBytes,
  gateReplyBytes,
};
inline constexpr std::size_t kLimitKinds = 6;

// A reader waiting on its container: for a request slot (handed to it), or for request bytes to
// be given back. Called from any thread, without a lock of the share held; must not block.
class shareWaiter {
 public:
  virtual ~shareWaiter() = default;
  virtual void wake() = 0;
  // What keeps the waiter alive while it is queued.
  virtual std::shared_ptr<shareWaiter> waiterRef() = 0;
};

struct gateHoldings;

// One container's share, shared by its connections' streams and their runs in flight.
class containerShare {
 public:
  containerShare(std::string id, const containerLimits& limits, std::shared_ptr<gateHoldings> gate);
  containerShare(const containerShare&) = delete;
  containerShare& operator=(const containerShare&) = delete;

  const std::string& id() const { return id_; }
  std::string_view shortId() const { return std::string_view(id_).substr(0, 12); }
  const containerLimits& limits() const { return limits_; }

  // Charges `n` bytes, or nothing when that would pass a limit.
  refusal charge(holding kind, std::size_t n);
  void release(holding kind, std::size_t n);
  std::size_t held(holding kind) const;
  // The limit a refusal stands for, in bytes.
  std::size_t limitOf(holding kind, refusal why) const;

  // A slot for one more outstanding request: true when taken now; otherwise the waiter is
  // queued, and slots are handed to it later (claim() then counts them, after a wake()).
  bool takeRequest(shareWaiter& waiter);
  // The slots handed to the waiter since it last asked; 0 while it waits.
  std::size_t claim(const shareWaiter* waiter);
  // Gives back slots a reader was handed and did not use.
  void returnSlots(std::size_t n);
  // A slot's line was read whole and its request is being answered.
  void startAnswer();
  // Ends a slot: its bytes given back and the slot handed on (or given back); `answered` when
  // its request had been started.
  void endRequest(std::size_t bytes, bool answered);
  std::size_t outstanding() const;
  // Queues the waiter until request bytes are given back, when requests of the container are
  // being answered (each ends within its deadline); false when none are: what the budget holds
  // then is lines still unfinished, which may never end.
  bool awaitRoom(shareWaiter& waiter);
  // Takes the waiter out of both queues; the slots handed to it meanwhile are then its own to
  // give back.
  std::size_t forget(const shareWaiter* waiter);

  // True at most once a second for each limit: the episode's log line is due.
  bool episode(limitKind kind);

 private:
  std::string id_;
  containerLimits limits_;
  std::shared_ptr<gateHoldings> gate_;
  std::array<std::atomic<std::size_t>, 2> held_{};
  std::array<std::atomic<std::int64_t>, kLimitKinds> logged_{};
  mutable std::mutex mu_;
  std::shared_ptr<shareWaiter> freeSlot();

  std::size_t outstanding_ = 0;  // slots taken: lines begun, and requests being answered
  std::size_t answering_ = 0;
  std::size_t freed_ = 0;  // slots freed while readers wait, not yet handed on
  std::deque<std::shared_ptr<shareWaiter>> slotWaiters_;
  std::deque<std::shared_ptr<shareWaiter>> roomWaiters_;
  // Waiters slots were handed to that have not claimed them yet, and how many.
  std::vector<std::pair<const shareWaiter*, std::size_t>> granted_;
};

// Reply bytes charged to a container while they wait for the writer; given back when the
// line is written whole or dropped. Held only by lines of a stream that holds the share.
class replyCharge {
 public:
  replyCharge() = default;
  replyCharge(containerShare* share, std::size_t bytes) : share_(share), bytes_(bytes) {}
  replyCharge(replyCharge&& o) noexcept : share_(o.share_), bytes_(std::exchange(o.bytes_, 0)) {}
  replyCharge& operator=(replyCharge&& o) noexcept {
    if (this != &o) {
      giveBack();
      share_ = o.share_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~replyCharge() { giveBack(); }

 private:
  void giveBack() {
    if (share_ && bytes_) share_->release(holding::replies, bytes_);
    bytes_ = 0;
  }
  containerShare* share_ = nullptr;
  std::size_t bytes_ = 0;
};

class containerShares;

// One admitted connection's place in its container's share, given up when it is destroyed.
class containerSeat {
 public:
  containerSeat(std::shared_ptr<containerShare> share, std::weak_ptr<containerShares> owner);
  ~containerSeat();
  containerSeat(const containerSeat&) = delete;
  containerSeat& operator=(const containerSeat&) = delete;
  const std::shared_ptr<containerShare>& share() const { return share_; }

 private:
  std::shared_ptr<containerShare> share_;
  std::weak_ptr<containerShares> owner_;
};

// The shares of every container on the gate socket, by container id.
class containerShares : public std::enable_shared_from_this<containerShares> {
 public:
  explicit containerShares(containerLimits limits = {});
  // A seat for one more connection of the container; nullptr when it holds its limit already.
  std::unique_ptr<containerSeat> seat(const std::string& containerId);
  const containerLimits& limits() const { return limits_; }
  std::size_t connections(const std::string& containerId) const;
  // Bytes of the kind held by all containers together.
  std::size_t held(holding kind) const;

 private:
  friend class containerSeat;
  struct entry {
    std::shared_ptr<containerShare> share;
    std::size_t connections = 0;
  };
  void leave(const containerShare* share);

  containerLimits limits_;
  std::shared_ptr<gateHoldings> gate_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> shares_;
};

}  // namespace gate
