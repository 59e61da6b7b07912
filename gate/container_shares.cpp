// Container shares: per-container and gate-wide holdings, request slots handed on in turn.
#include "gate/container_shares.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace gate {

// What all containers hold together, and how many of them hold any of each kind: a
// container's part of a total is the total's limit over that number.
struct gateHoldings {
  std::array<std::size_t, 2> limit{};
  std::array<std::atomic<std::size_t>, 2> bytes{};
  std::array<std::atomic<std::size_t>, 2> holders{};
};

namespace {
constexpr std::size_t at(holding kind) { return static_cast<std::size_t>(kind); }
}  // namespace

containerShare::containerShare(std::string id, const containerLimits& limits,
                               std::shared_ptr<gateHoldings> gate)
    : id_(std::move(id)), limits_(limits), gate_(std::move(gate)) {}

refusal containerShare::charge(holding kind, std::size_t n) {
  std::size_t k = at(kind);
  std::size_t before = held_[k].fetch_add(n, std::memory_order_relaxed);
  // Every charge from nothing counts a holder, every release to nothing uncounts it, refused
  // ones included: the count stays exact however charges and releases interleave.
  if (before == 0 && n != 0) gate_->holders[k].fetch_add(1, std::memory_order_relaxed);
  std::size_t total = gate_->bytes[k].fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t mine = before + n;
  refusal why = refusal::none;
  if (mine > (kind == holding::requests ? limits_.requestBytes : limits_.replyBytes)) {
    why = refusal::container;
  } else if (total > gate_->limit[k]) {
    // Past the gate's total only the containers holding more than their part are held back:
    // those within it together hold no more than the total.
    std::size_t holders = std::max<std::size_t>(1, gate_->holders[k].load(std::memory_order_relaxed));
    if (mine > gate_->limit[k] / holders) why = refusal::gate;
  }
  if (why != refusal::none) release(kind, n);
  return why;
}

void containerShare::release(holding kind, std::size_t n) {
  if (n == 0) return;
  std::size_t k = at(kind);
  gate_->bytes[k].fetch_sub(n, std::memory_order_relaxed);
  if (held_[k].fetch_sub(n, std::memory_order_relaxed) == n)
    gate_->holders[k].fetch_sub(1, std::memory_order_relaxed);
}

std::size_t containerShare::held(holding kind) const {
  return held_[at(kind)].load(std::memory_order_relaxed);
}

std::size_t containerShare::limitOf(holding kind, refusal why) const {
  if (why == refusal::gate) return gate_->limit[at(kind)];
  return kind == holding::requests ? limits_.requestBytes : limits_.replyBytes;
}

bool containerShare::takeRequest(shareWaiter& waiter) {
  std::lock_guard lock(mu_);
  if (outstanding_ < limits_.outstanding && slotWaiters_.empty()) {
    ++outstanding_;
    return true;
  }
  slotWaiters_.push_back(waiter.waiterRef());
  return false;
}

std::size_t containerShare::claim(const shareWaiter* waiter) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(granted_.begin(), granted_.end(),
                         [&](const auto& g) { return g.first == waiter; });
  if (it == granted_.end()) return 0;
  std::size_t n = it->second;
  granted_.erase(it);
  return n;
}

void containerShare::startAnswer() {
  std::lock_guard lock(mu_);
  ++answering_;
}

// Under mu_. A freed slot goes to the reader that waited longest, but only once a sixteenth of
// the limit has been freed: a reader woken for each answered request costs a wake-up per
// request, one woken for several reads them in one go. Slots are not held back for lines still
// unfinished, which may never end: only for answers under way.
std::shared_ptr<shareWaiter> containerShare::freeSlot() {
  if (slotWaiters_.empty()) {
    if (outstanding_ > 0) --outstanding_;
    return nullptr;
  }
  ++freed_;
  std::size_t batch = std::max<std::size_t>(1, limits_.outstanding / 16);
  if (freed_ < batch && freed_ + answering_ >= batch) return nullptr;
  std::shared_ptr<shareWaiter> w = std::move(slotWaiters_.front());
  slotWaiters_.pop_front();
  granted_.emplace_back(w.get(), std::exchange(freed_, 0));
  return w;
}

void containerShare::returnSlots(std::size_t n) {
  std::vector<std::shared_ptr<shareWaiter>> woken;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i)
      if (auto w = freeSlot()) woken.push_back(std::move(w));
  }
  for (auto& w : woken) w->wake();
}

void containerShare::endRequest(std::size_t bytes, bool answered) {
  release(holding::requests, bytes);
  std::shared_ptr<shareWaiter> handed;
  std::vector<std::shared_ptr<shareWaiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (answered && answering_ > 0) --answering_;
    handed = freeSlot();
    // One waiter for the bytes given back; once nothing is being answered nothing more will
    // be given back that is worth waiting for, and every waiter learns it.
    std::size_t n = answering_ == 0 ? roomWaiters_.size() : std::min<std::size_t>(bytes != 0, roomWaiters_.size());
    for (std::size_t i = 0; i < n; ++i) {
      woken.push_back(std::move(roomWaiters_.front()));
      roomWaiters_.pop_front();
    }
  }
  // Outside the lock: a wake may resume a reader at once, and that reader takes it again.
  if (handed) handed->wake();
  for (auto& w : woken) w->wake();
}

std::size_t containerShare::outstanding() const {
  std::lock_guard lock(mu_);
  return outstanding_;
}

bool containerShare::awaitRoom(shareWaiter& waiter) {
  std::lock_guard lock(mu_);
  if (answering_ == 0) return false;
  roomWaiters_.push_back(waiter.waiterRef());
  return true;
}

std::size_t containerShare::forget(const shareWaiter* waiter) {
  std::lock_guard lock(mu_);
  auto drop = [&](std::deque<std::shared_ptr<shareWaiter>>& q) {
    q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& w) { return w.get() == waiter; }),
            q.end());
  };
  drop(slotWaiters_);
  drop(roomWaiters_);
  // Slots held back for waiters that are all gone are free again.
  if (slotWaiters_.empty()) outstanding_ -= std::exchange(freed_, 0);
  auto it = std::find_if(granted_.begin(), granted_.end(),
                         [&](const auto& g) { return g.first == waiter; });
  if (it == granted_.end()) return 0;
  std::size_t n = it->second;
  granted_.erase(it);
  return n;
}

bool containerShare::episode(limitKind kind) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  auto& last = logged_[static_cast<std::size_t>(kind)];
  std::int64_t seen = last.load(std::memory_order_relaxed);
  if (seen != 0 && now - seen < std::int64_t{1'000'000'000}) return false;
  return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

containerSeat::containerSeat(std::shared_ptr<containerShare> share, std::function<void()> leave)
    : share_(std::move(share)), leave_(std::move(leave)) {}

containerSeat::~containerSeat() {
  if (leave_) leave_();
}

containerShares::containerShares(containerLimits limits)
    : limits_(limits), gate_(std::make_shared<gateHoldings>()) {
  gate_->limit[at(holding::requests)] = limits_.gateRequestBytes;
  gate_->limit[at(holding::replies)] = limits_.gateReplyBytes;
}

std::unique_ptr<containerSeat> containerShares::seat(const std::string& containerId) {
  std::lock_guard lock(mu_);
  auto& e = shares_[containerId];
  if (!e.share) e.share = std::make_shared<containerShare>(containerId, limits_, gate_);
  if (e.connections >= limits_.connections) {
    if (e.connections == 0) shares_.erase(containerId);
    return nullptr;
  }
  ++e.connections;
  const containerShare* share = e.share.get();
  return std::make_unique<containerSeat>(
      e.share, [owner = weak_from_this(), containerId, share] {
        if (auto o = owner.lock()) o->leave(containerId, share);
      });
}

void containerShares::leave(const std::string& containerId, const containerShare* share) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(containerId);
  if (it == shares_.end() || it->second.share.get() != share) return;
  // The share itself lives on while runs of its last connection are still in flight.
  if (--it->second.connections == 0) shares_.erase(it);
}

std::size_t containerShares::connections(const std::string& containerId) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(containerId);
  return it == shares_.end() ? 0 : it->second.connections;
}

std::size_t containerShares::held(holding kind) const {
  return gate_->bytes[at(kind)].load(std::memory_order_relaxed);
}

}  // namespace gate
