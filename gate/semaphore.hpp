#pragma once
// A counting semaphore for tasks on any strand. A waiter's wait ends on whichever comes first:
// a permit handed to it, its token ending, or its deadline.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "gate/token.hpp"

namespace gate {

class asyncSemaphore {
 public:
  explicit asyncSemaphore(std::size_t permits) : free_(permits) {}
  asyncSemaphore(const asyncSemaphore&) = delete;
  asyncSemaphore& operator=(const asyncSemaphore&) = delete;

  // No error: the caller holds a permit and must release() it. Otherwise no permit is held:
  // operation_aborted when the token ended, timed_out when the deadline passed. A permit that
  // arrives together with either end is given back.
  boost::asio::awaitable<boost::system::error_code> acquire(cancelToken& token,
                                                            steadyClock::time_point deadline);
  void release();

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  struct waiter {
    wakeTimer timer;
    bool granted = false;
  };

  mutable std::mutex mu_;
  std::size_t free_;
  std::list<std::shared_ptr<waiter>> queue_;
};

}  // namespace gate
