// Binding the gate's listeners and accepting on them, surviving descriptor exhaustion.
#include "gate/accept.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "gate/log.hpp"
#include "gate/peer_pid.hpp"
#include "gate/tool_pool.hpp"

namespace gate {

namespace asio = boost::asio;

namespace {

int largestBacklog() {
  auto text = common::readAll("/proc/sys/net/core/somaxconn");
  if (text) {
    int n = std::atoi(text->c_str());
    if (n > 0) return n;
  }
  return SOMAXCONN;
}

}  // namespace

unsigned poolThreads() {
  // The work per connection is a few system calls between waits: more threads than this only
  // contend for the one scheduler queue (the attestation benchmark is slower with 8 than 3).
  return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
}

ioThreads::ioThreads(unsigned n, std::chrono::milliseconds quietAfter) {
  for (unsigned i = 0; i < std::max(n, 1u); ++i) {
    auto& ctx = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(ctx));
    // The reactor's descriptors are opened now, before the accept loops first count what the
    // gate holds, rather than at the first connection the context is given; so is the quiet
    // set's signal descriptor.
    asio::local::stream_protocol::socket opensTheReactor(ctx);
    asio::use_service<quietStreams>(ctx).open(ctx, quietAfter);
  }
}

asio::io_context& ioThreads::next() {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

namespace {
// A consumer's next request mostly comes a round trip after its last reply. While a few
// requests of its connections are being answered, and for a moment after a reply has gone out
// (the worker that sends it wakes the io thread as well, off the reply's path: the consumer is
// waking meanwhile), an io thread polls its reactor instead of sleeping, so that the request
// needs no wake-up through the scheduler, which on an idle machine (a virtual one most of all)
// is what costs: at most this long after its last event while requests are in flight...
constexpr auto kLookWhileAnswering = std::chrono::microseconds(500);
// ... and this long after it learnt of a reply.
constexpr auto kLookAfterAnswers = std::chrono::microseconds(200);

void runLooking(asio::io_context& ctx, bool look) {
  asio::use_service<quietStreams>(ctx).start();
  if (!look) {
    ctx.run();
    return;
  }
  answerLook& answers = asio::use_service<answerLook>(ctx);
  answers.looking.store(true);
  auto last = std::chrono::steady_clock::now();
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) {
      last = std::chrono::steady_clock::now();
      continue;
    }
    // Under load the thread has work enough, and the CPU is the tools' and the workers'.
    int inFlight = answers.inFlight.load(std::memory_order_relaxed);
    if (inFlight <= answerLook::kFew) {
      auto now = std::chrono::steady_clock::now();
      if (now - answers.answered < kLookAfterAnswers) continue;
      if (inFlight > 0 && now - last < kLookWhileAnswering) continue;
    }
    if (ctx.run_one() > 0) last = std::chrono::steady_clock::now();
  }
}
}  // namespace

void ioThreads::run() {
  const bool look = enoughCpusToLook();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads.emplace_back([ctx = contexts_[i].get(), look] { runLooking(*ctx, look); });
  runLooking(*contexts_[0], look);
  for (auto& t : threads) t.join();
}

void ioThreads::stop() {
  for (auto& w : work_) w.reset();
  for (auto& ctx : contexts_) ctx->stop();
}

common::result<common::uniqueFd> listenUnix(std::string_view path) {
  common::uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::failure{fmt::format("socket: {}", common::errnoText(errno))};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return common::failure{fmt::format("bind {}: {}", path, common::errnoText(ENAMETOOLONG))};
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return common::failure{fmt::format("bind {}: {}", path, common::errnoText(errno))};
  if (::listen(fd.get(), largestBacklog()) != 0)
    return common::failure{fmt::format("listen {}: {}", path, common::errnoText(errno))};
  return fd;
}

namespace {

// Errors of a full descriptor table or of kernel memory: they pass as connections and tools
// end, so the loop waits and tries again instead of ending every tenant's streams.
bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One line a second at most per listener, however long the shortage lasts.
class shortageLog {
 public:
  void note(std::string_view name, std::string_view what) {
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) return;
    logged_ = true;
    last_ = now;
    logf("{}: {}", name, what);
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

std::size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t openNow() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory's own
  }
  return n;
}

// Started from what is open when first asked (listeners, the io_context's, the workers'), then
// counted as connections and attestations come and go.
std::atomic<std::size_t>& book() {
  static std::atomic<std::size_t> held{openNow()};
  return held;
}

}  // namespace

std::size_t descriptorsHeld() { return book().load(std::memory_order_relaxed); }

struct judgement::state {
  explicit state(const asio::any_io_executor& ex) : settled(ex, 1) {}
  std::atomic<std::size_t> judging{0};
  // Tells the loop waiting at its bound that a judgement settled.
  awaitTuple::as_default_on_t<
      asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      settled;
};

judgement::judgement(std::shared_ptr<state> judging, bool counted)
    : judging_(std::move(judging)), counted_(counted) {
  std::size_t n = counted_ ? 1 : 0;
  if (judging_) {
    judging_->judging.fetch_add(1, std::memory_order_relaxed);
    n += kJudgementDescriptors;
  }
  book().fetch_add(n, std::memory_order_relaxed);
}

judgement::judgement(judgement&& o) noexcept
    : judging_(std::move(o.judging_)), counted_(std::exchange(o.counted_, false)) {}

judgement& judgement::operator=(judgement&& o) noexcept {
  if (this != &o) {
    release();
    judging_ = std::move(o.judging_);
    counted_ = std::exchange(o.counted_, false);
  }
  return *this;
}

judgement::~judgement() { release(); }

void judgement::release() {
  settle();
  if (std::exchange(counted_, false)) book().fetch_sub(1, std::memory_order_relaxed);
}

void judgement::settle() {
  if (!judging_) return;
  book().fetch_sub(kJudgementDescriptors, std::memory_order_relaxed);
  judging_->judging.fetch_sub(1, std::memory_order_relaxed);
  judging_->settled.try_send(boost::system::error_code{});
  judging_.reset();
}

asio::awaitable<void> accept(listenSocket& listener, std::string name, connectionHandler handler) {
  // The judgement lives in this frame, so the connection stays counted until the handler ends.
  return accept(
      listener, std::move(name),
      [handler = std::move(handler)](connection conn, judgement held) -> asio::awaitable<void> {
        judgement whileServed = std::move(held);
        co_await handler(std::move(conn));
      },
      acceptLimits{});
}

asio::awaitable<void> accept(listenSocket& listener, std::string name, judgedHandler handler,
                             acceptLimits limits, ioThreads* threads) {
  auto& ioc = static_cast<asio::io_context&>(listener.get_executor().context());
  boost::system::error_code ec;
  listener.non_blocking(true, ec);
  if (ec) fatalf("{}: cannot accept a connection: {}", name, common::errnoText(ec.value()));
  book();
  timer pause(listener.get_executor());
  auto backoff = kFirstPause;
  shortageLog shortage, waits;
  auto judging = std::make_shared<judgement::state>(listener.get_executor());
  const std::size_t reserve = limits.toolReserve + limits.internalReserve;
  auto kept = [&] {
    std::string what = fmt::format("the last {} descriptors are kept for tool runs", limits.toolReserve);
    if (limits.internalReserve)
      what += fmt::format(" and {} for the internal leg", limits.internalReserve);
    return what;
  }();
  for (;;) {
    // Past its bound the loop leaves connections in the backlog: their peers wait for a turn
    // to be judged, and nothing is refused.
    if (limits.judging && judging->judging.load(std::memory_order_relaxed) >= limits.judging) {
      waits.note(name, fmt::format("waiting before the next accept: {} connections are being "
                                   "attested, the limit",
                                   limits.judging));
      co_await judging->settled.async_receive();
      continue;
    }
    if (limits.waitAtReserve && descriptorsHeld() + 1 + reserve > descriptorLimit()) {
      waits.note(name, fmt::format("waiting before the next accept: {}", kept));
      pause.expires_after(backoff);
      co_await pause.async_wait();
      backoff = std::min(backoff * 2, kLastPause);
      continue;
    }
    // accept4 rather than the socket layer's accept: the connection is close-on-exec from
    // its first moment, so a tool spawned meanwhile on another thread never inherits it.
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [wec] = co_await listener.async_wait(listenSocket::wait_read);
        if (wec && wec != asio::error::interrupted && wec != asio::error::try_again)
          fatalf("{}: cannot accept a connection: {}", name, common::errnoText(wec.value()));
        continue;
      }
      if (!outOfResources(err))
        fatalf("{}: cannot accept a connection: {}", name, common::errnoText(err));
      // The connection stays in the backlog; the streams already admitted go on meanwhile.
      shortage.note(name, fmt::format("cannot accept a connection: {}; waiting before the next "
                                      "accept", common::errnoText(err)));
      pause.expires_after(backoff);
      co_await pause.async_wait();
      backoff = std::min(backoff * 2, kLastPause);
      continue;
    }
    backoff = kFirstPause;
    if (!limits.waitAtReserve && descriptorsHeld() + 1 + reserve > descriptorLimit()) {
      // One line for each refused peer, as attestation refuses them, written before the close:
      // whoever sees the connection end can find why, and a flood from one process does not
      // hide its neighbours refused meanwhile.
      std::optional<pid_t> pid = peerPid(fd);
      logf("{}: refusing a connection: {}{}", name, kept,
           pid ? fmt::format(" (peer pid {})", *pid) : std::string());
      ::close(fd);
      continue;
    }
    // Counted from here: the judgement goes with the connection to its handler.
    judgement judged(limits.judging ? judging : nullptr, true);
    connection conn = threads ? connection(threads->next().get_executor())
                              : connection(asio::make_strand(ioc));
    conn.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      fatalf("{}: cannot accept a connection: {}", name, common::errnoText(ec.value()));
    }
    auto executor = conn.get_executor();
    asio::co_spawn(executor, handler(std::move(conn), std::move(judged)), asio::detached);
  }
}

}  // namespace gate
