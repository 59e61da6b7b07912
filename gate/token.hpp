#pragma once
// A cancellation token: ended once, from any thread; every waiter wakes when it ends.
//
// A waiter is a timer on the waiting task's own executor (its strand); ending the token posts a
// cancel of that timer to that executor, so a timer is only ever touched from its own strand.
// The same timer can carry a deadline and can also be woken by other owners (the permit queue),
// which lets one wait cover "whichever comes first" without racing several operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gate {

using steadyClock = std::chrono::steady_clock;
using wakeTimer = std::shared_ptr<boost::asio::steady_timer>;

// Cancels a waiter's timer on the waiter's own executor.
inline void wake(const wakeTimer& t) {
  boost::asio::post(t->get_executor(), [t] { t->cancel(); });
}

class cancelToken {
 public:
  cancelToken() = default;
  cancelToken(const cancelToken&) = delete;
  cancelToken& operator=(const cancelToken&) = delete;

  // Ends the token; later calls do nothing.
  void cancel() {
    std::vector<wakeTimer> waiters;
    {
      std::lock_guard lock(mu_);
      if (ended_.load(std::memory_order_relaxed)) return;
      ended_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    for (auto& t : waiters) wake(t);
  }

  bool gone() const { return ended_.load(std::memory_order_acquire); }

  // Registers a timer to be woken when the token ends; false when it has ended already.
  bool subscribe(const wakeTimer& t) {
    std::lock_guard lock(mu_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    waiters_.push_back(t);
    return true;
  }

  void unsubscribe(const wakeTimer& t) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), t);
    if (it != waiters_.end()) {
      *it = std::move(waiters_.back());
      waiters_.pop_back();
    }
  }

  // Waits until the token ends (operation_aborted) or `deadline` passes (timed_out). Also
  // returns, with operation_aborted, when the awaiting operation is itself cancelled.
  boost::asio::awaitable<boost::system::error_code> wait(
      steadyClock::time_point deadline = steadyClock::time_point::max()) {
    auto t = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, deadline);
    if (!subscribe(t)) co_return boost::asio::error::operation_aborted;
    auto [ec] = co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    unsubscribe(t);
    if (gone() || ec) co_return boost::asio::error::operation_aborted;
    co_return boost::asio::error::timed_out;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> ended_{false};
  std::vector<wakeTimer> waiters_;
};

// One task's wake-up call on its own strand. notify() resumes the waiter at once when it is
// called on that strand, without the trip through the scheduler (and often to another thread)
// that a posted completion takes: on a tool run's path every such trip costs latency.
class strandSignal {
 public:
  template <typename CompletionToken>
  auto wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, token);
  }

  // Call on the waiter's strand, as the last thing a handler does: the waiter may run inside.
  void notify() {
    if (!waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    boost::asio::dispatch(std::move(handler));
  }

 private:
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

}  // namespace gate
