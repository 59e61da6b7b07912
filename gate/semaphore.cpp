// GCC 12 at -O3 reports null dereferences inside Asio's inlined scheduler code that cannot
// happen.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "gate/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gate {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> asyncSemaphore::acquire(
    cancelToken& token, steadyClock::time_point deadline) {
  if (token.gone()) co_return asio::error::operation_aborted;
  if (steadyClock::now() >= deadline) co_return asio::error::timed_out;
  auto w = std::make_shared<waiter>();
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      co_return boost::system::error_code{};
    }
  }
  w->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  if (!token.subscribe(w->timer)) co_return asio::error::operation_aborted;
  {
    std::lock_guard lock(mu_);
    // A permit may have come back while we subscribed.
    if (free_ > 0 && queue_.empty()) {
      --free_;
      w->granted = true;
    } else {
      queue_.push_back(w);
    }
  }
  if (!w->granted) co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  token.unsubscribe(w->timer);
  bool granted;
  {
    std::lock_guard lock(mu_);
    granted = w->granted;
    if (!granted) queue_.remove(w);
  }
  boost::system::error_code ended;
  if (token.gone())
    ended = asio::error::operation_aborted;
  else if (steadyClock::now() >= deadline)
    ended = asio::error::timed_out;
  if (granted && ended) release();
  if (!granted && !ended) ended = asio::error::operation_aborted;  // woken without a cause
  co_return ended;
}

void asyncSemaphore::release() {
  std::shared_ptr<waiter> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
  }
  wake(next->timer);
}

}  // namespace gate
