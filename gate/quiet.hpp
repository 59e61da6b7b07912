// Quiet streams leave the reactor. A connection in an epoll set has a waiter on its socket, and
// each line the gate writes wakes that waiter a second time when the consumer reads it: the
// consumer's read walks into the gate's epoll entry to tell it of room to write. For a push to
// thousands of streams that is a fifth of the consumers' work. So a stream whose reader has
// waited a while for its next request leaves its io context's reactor; the kernel then tells
// the context's thread of input, a hang-up or an error on it by a queued signal that names the
// descriptor (F_SETSIG), read from a signalfd in the reactor, and the stream goes back.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace gate {

class quietStreams;

// A stream as the quiet set sees it; everything here happens on its context's one thread.
class quietMember {
 public:
  // Has waited a full period for its next request: asked to leave the reactor.
  virtual void quietLongEnough() = 0;
  // Has left the reactor, and its descriptor has input, a hang-up or an error: it goes back.
  virtual void stirred() = 0;

 protected:
  quietMember() = default;
  virtual ~quietMember() = default;

 private:
  friend class quietStreams;
  quietMember* prev_ = nullptr;
  quietMember* next_ = nullptr;
  std::uint32_t since_ = 0;  // the sweep it began waiting in
  bool listed_ = false;
};

// One io context's quiet streams. Only an io context run by one thread may have them: the
// signal goes to that thread (ioThreads sets them up).
class quietStreams : public boost::asio::execution_context::service {
 public:
  using key_type = quietStreams;
  static inline boost::asio::execution_context::id id;
  explicit quietStreams(boost::asio::execution_context& ctx);

  // Before the context runs: streams that have waited `after` (and at most twice that) leave
  // its reactor. False, and none ever leaves, when the signal cannot be set up.
  bool open(boost::asio::io_context& ctx, std::chrono::milliseconds after);
  // On the context's thread, before it runs: the signal is blocked there and sent there.
  void start();
  // The context's streams may leave the reactor (open and started).
  bool enabled() const { return tid_ != 0; }

  // The rest on the context's thread only.
  // The member's reader waits for its next request, or no longer does.
  void waiting(quietMember& m);
  void done(quietMember& m);
  enum class watchOutcome {
    watched,   // by signal from now on: `m` is told once something comes
    stirring,  // not: it has something already
    refused,   // not: the kernel would not watch it so
  };
  // `fd`, out of the reactor, watched by signal; nothing changed unless it is.
  watchOutcome watch(int fd, quietMember& m);
  // Watched no longer (the member goes back to the reactor, or its descriptor is closed).
  void unwatch(int fd);
  // Descriptors watched by signal now.
  std::size_t watched() const { return watchedCount_.load(std::memory_order_relaxed); }

 private:
  void shutdown() override;
  void armSweep();
  void sweep();
  void awaitSignals();
  void readSignals();
  // Tells the member of `fd` when its descriptor has something; a signal may be stale.
  void look(int fd);
  void lookAtAll();

  std::chrono::milliseconds after_{0};
  int signo_ = 0;
  pid_t tid_ = 0;
  std::unique_ptr<boost::asio::posix::stream_descriptor> signals_;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer_;
  bool sweeping_ = false;
  bool stopped_ = false;
  std::uint32_t sweep_ = 0;
  quietMember* head_ = nullptr;
  quietMember* tail_ = nullptr;
  // By descriptor number: the member watched by signal on it.
  std::vector<quietMember*> byFd_;
  std::atomic<std::size_t> watchedCount_{0};
};

}  // namespace gate
