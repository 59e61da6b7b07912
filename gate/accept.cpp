// Binding the gate's listeners and accepting on them, surviving descriptor exhaustion.
#include "gate/accept.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <thread>
#include <cstring>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/os_error.hpp"
#include "gate/log.hpp"
#include "gate/peer_pid.hpp"

namespace gate {

namespace asio = boost::asio;

namespace {

int largestBacklog() {
  common::uniqueFd fd(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  char buf[32] = {};
  if (fd && ::read(fd.get(), buf, sizeof buf - 1) > 0) {
    int n = std::atoi(buf);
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

}  // namespace

asio::awaitable<void> accept(listenSocket& listener, std::string name, connectionHandler handler) {
  auto& ioc = static_cast<asio::io_context&>(listener.get_executor().context());
  boost::system::error_code ec;
  listener.non_blocking(true, ec);
  if (ec) fatalf("{}: cannot accept a connection: {}", name, common::errnoText(ec.value()));
  asio::steady_timer pause(listener.get_executor());
  auto backoff = kFirstPause;
  shortageLog shortage;
  for (;;) {
    // accept4 rather than the socket layer's accept: the connection is close-on-exec from
    // its first moment, so a tool spawned meanwhile on another thread never inherits it.
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [wec] = co_await listener.async_wait(listenSocket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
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
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min(backoff * 2, kLastPause);
      continue;
    }
    backoff = kFirstPause;
    // The kernel hands out the lowest free number, so a number this high means the table is
    // nearly full: the last descriptors are kept for the tool runs of streams already served.
    if (static_cast<std::size_t>(fd) + kDescriptorReserve >= descriptorLimit()) {
      // One line for each refused peer, as attestation refuses them, written before the close:
      // whoever sees the connection end can find why, and a flood from one process does not
      // hide its neighbours refused meanwhile.
      std::optional<pid_t> pid = peerPid(fd);
      logf("{}: refusing a connection: the last {} descriptors are kept for tool runs{}", name,
           kDescriptorReserve, pid ? fmt::format(" (peer pid {})", *pid) : std::string());
      ::close(fd);
      continue;
    }
    connection conn(asio::make_strand(ioc));
    conn.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      fatalf("{}: cannot accept a connection: {}", name, common::errnoText(ec.value()));
    }
    auto executor = conn.get_executor();
    asio::co_spawn(executor, handler(std::move(conn)), asio::detached);
  }
}

}  // namespace gate
