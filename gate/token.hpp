// A cancellation token: ended once, from any thread; ending it runs every hook registered on it.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>

namespace gate {

using steadyClock = std::chrono::steady_clock;

class cancelToken {
 public:
  // Runs under the token's lock, on the thread that ends the token: it must be short, must
  // not block and must not touch the token. Once unsubscribe() has returned it never runs.
  struct hook {
    void (*fn)(void* arg) = nullptr;
    void* arg = nullptr;
    hook* prev = nullptr;
    hook* next = nullptr;
  };

  cancelToken() = default;
  cancelToken(const cancelToken&) = delete;
  cancelToken& operator=(const cancelToken&) = delete;

  // Ends the token; later calls do nothing.
  void cancel() {
    std::lock_guard lock(mu_);
    if (ended_.load(std::memory_order_relaxed)) return;
    ended_.store(true, std::memory_order_seq_cst);
    for (hook* h = hooks_; h; h = h->next) h->fn(h->arg);
  }

  bool gone() const { return ended_.load(std::memory_order_seq_cst); }

  // False, and nothing registered, when the token has ended already.
  bool subscribe(hook& h) {
    std::lock_guard lock(mu_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    h.prev = nullptr;
    h.next = hooks_;
    if (hooks_) hooks_->prev = &h;
    hooks_ = &h;
    return true;
  }

  void unsubscribe(hook& h) {
    std::lock_guard lock(mu_);
    if (h.prev)
      h.prev->next = h.next;
    else if (hooks_ == &h)
      hooks_ = h.next;
    else
      return;  // not registered
    if (h.next) h.next->prev = h.prev;
    h.prev = h.next = nullptr;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> ended_{false};
  hook* hooks_ = nullptr;
};

}  // namespace gate
