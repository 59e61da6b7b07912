// The quiet set: idle streams watched by signal instead of by the reactor.
#include "gate/quiet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/os_error.hpp"
#include "gate/log.hpp"

namespace gate {

namespace asio = boost::asio;

namespace {
// Ours alone among the real-time signals (the C library keeps those below SIGRTMIN).
int quietSignal() { return SIGRTMIN + 5; }

// What brings a watched stream back: anything to read, the consumer gone, an error.
constexpr short kStirring = POLLIN | POLLRDHUP | POLLHUP | POLLERR;

sigset_t quietSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, quietSignal());
  // Sent in its place when the queue of real-time signals is full: its default would end us.
  sigaddset(&set, SIGIO);
  return set;
}
}  // namespace

quietStreams::quietStreams(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

bool quietStreams::open(asio::io_context& ctx, std::chrono::milliseconds after) {
  if (after.count() <= 0) return false;
  sigset_t set = quietSignals();
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    logf("idle streams stay watched by the reactor: signalfd: {}", common::errnoText(errno));
    return false;
  }
  after_ = after;
  signo_ = quietSignal();
  signals_ = std::make_unique<asio::posix::stream_descriptor>(ctx, fd);
  sweepTimer_ = std::make_unique<asio::steady_timer>(ctx);
  return true;
}

void quietStreams::start() {
  if (!signals_) return;
  sigset_t set = quietSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  tid_ = ::gettid();
  awaitSignals();
}

void quietStreams::shutdown() {
  stopped_ = true;
  sweepTimer_.reset();
  signals_.reset();
}

void quietStreams::waiting(quietMember& m) {
  if (m.listed_) return;
  m.listed_ = true;
  m.since_ = sweep_;
  m.prev_ = tail_;
  m.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &m;
  tail_ = &m;
  armSweep();
}

void quietStreams::done(quietMember& m) {
  if (!m.listed_) return;
  m.listed_ = false;
  (m.prev_ ? m.prev_->next_ : head_) = m.next_;
  (m.next_ ? m.next_->prev_ : tail_) = m.prev_;
  m.prev_ = m.next_ = nullptr;
}

void quietStreams::armSweep() {
  if (sweeping_ || stopped_ || !sweepTimer_) return;
  sweeping_ = true;
  sweepTimer_->expires_after(after_);
  sweepTimer_->async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (!ec && !stopped_) sweep();
  });
}

// Members are listed in the order they began to wait: those at the head that began two sweeps
// ago or earlier have waited a full period.
void quietStreams::sweep() {
  ++sweep_;
  std::vector<quietMember*> quiet;
  while (head_ && sweep_ - head_->since_ >= 2) {
    quiet.push_back(head_);
    done(*head_);
  }
  for (quietMember* m : quiet) m->quietLongEnough();
  if (head_) armSweep();
}

quietStreams::watchOutcome quietStreams::watch(int fd, quietMember& m) {
  if (!enabled() || fd < 0) return watchOutcome::refused;
  f_owner_ex owner{F_OWNER_TID, tid_};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETOWN_EX, &owner) != 0 || ::fcntl(fd, F_SETSIG, signo_) != 0 ||
      ::fcntl(fd, F_SETFL, flags | O_ASYNC) != 0)
    return watchOutcome::refused;
  if (static_cast<std::size_t>(fd) >= byFd_.size()) byFd_.resize(static_cast<std::size_t>(fd) + 1 + fd / 2);
  byFd_[fd] = &m;
  ++watchedCount_;
  // What came before the signal was asked for raised none.
  pollfd p{fd, kStirring, 0};
  if (::poll(&p, 1, 0) != 0) {
    unwatch(fd);
    return watchOutcome::stirring;
  }
  return watchOutcome::watched;
}

void quietStreams::unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= byFd_.size() || !byFd_[fd]) return;
  byFd_[fd] = nullptr;
  --watchedCount_;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_ASYNC);
}

void quietStreams::awaitSignals() {
  if (stopped_ || !signals_) return;
  signals_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec || stopped_) return;
                         readSignals();
                         awaitSignals();
                       });
}

void quietStreams::readSignals() {
  std::array<signalfd_siginfo, 64> infos;
  bool overflowed = false;
  for (;;) {
    ssize_t n = ::read(signals_->native_handle(), infos.data(), sizeof infos);
    if (n <= 0) break;
    std::size_t count = static_cast<std::size_t>(n) / sizeof(signalfd_siginfo);
    for (std::size_t i = 0; i < count; ++i) {
      if (static_cast<int>(infos[i].ssi_signo) == signo_)
        look(infos[i].ssi_fd);
      else
        overflowed = true;  // SIGIO: signals were lost, any watched descriptor may have input
    }
    if (count < infos.size()) break;
  }
  if (overflowed) lookAtAll();
}

// A signal names a descriptor number, which may have been closed and given to another stream
// since: the member is told only of what its descriptor has now.
void quietStreams::look(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= byFd_.size()) return;
  quietMember* m = byFd_[fd];
  if (!m) return;
  pollfd p{fd, kStirring, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & (kStirring | POLLNVAL))) return;
  unwatch(fd);
  m->stirred();
}

void quietStreams::lookAtAll() {
  std::vector<pollfd> all;
  for (std::size_t fd = 0; fd < byFd_.size(); ++fd)
    if (byFd_[fd]) all.push_back(pollfd{static_cast<int>(fd), kStirring, 0});
  if (all.empty() || ::poll(all.data(), all.size(), 0) <= 0) return;
  for (const pollfd& p : all) {
    if (!(p.revents & (kStirring | POLLNVAL))) continue;
    quietMember* m = byFd_[p.fd];
    if (!m) continue;  // gone back already, with another member told before it
    unwatch(p.fd);
    m->stirred();
  }
}

}  // namespace gate
