// The gate's component-test parts: a captured log, stub tools, an io pool and consumer ends.
// Shared by the gate's component tests: a captured log, stub tools in a temp dir, an io pool,
// and blocking consumer ends of socketpairs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "gate/connection.hpp"
#include "tests/kit/io.hpp"

namespace kit {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits for a condition that the code under test brings about on its own threads.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // One last look after the limit: a condition met just then still counts.
  return waitUntil(pred, limit, 5ms) || pred();
}

// Standard error redirected into a file for the life of the object.
class logCapture {
 public:
  logCapture() {
    char name[] = "/tmp/gate-log-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~logCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::string s;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return s;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// A temp dir holding stub tools; removed with everything in it.
class stubDir {
 public:
  stubDir() {
    char name[] = "/tmp/gate-stubs-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~stubDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A /bin/sh script; $STUBS in the body names this dir.
  std::string tool(const std::string& name, const std::string& body) const {
    std::string p = file(name);
    std::ofstream(p) << "#!/bin/sh\nSTUBS=" << path_ << "\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

 private:
  std::string path_;
};

inline bool pidAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// An io_context run by a few threads, so strands and cross-strand calls are real.
class ioPool {
 public:
  explicit ioPool(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ioPool() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `task` on a fresh strand; returns at once.
  template <typename Awaitable>
  void spawn(Awaitable task) {
    asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Runs `task` on a fresh strand and waits for its result.
  template <typename T>
  T await(asio::awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(io_), std::move(task),
                   [&p](std::exception_ptr e, T v) {
                     if (e)
                       p.set_exception(e);
                     else
                       p.set_value(std::move(v));
                   });
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The consumer's end of a connection, driven with blocking calls from the test thread.
class peerEnd {
 public:
  peerEnd() = default;
  explicit peerEnd(int fd) : fd_(fd) {}
  peerEnd(peerEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~peerEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void endSending() const { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // The next line with its line feed; nullopt at end of stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return l;
      }
      if (!fill(end)) return std::nullopt;
    }
  }

  // True when the gate closes the connection (after any unread lines) within `limit`.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  const std::string& unread() const { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    pollfd p{fd_, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A connected pair: the gate's end as a Connection on `io`, the consumer's as a peerEnd.
inline std::pair<gate::connection, peerEnd> connectedPair(asio::io_context& io) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  return {gate::connection(io, asio::local::stream_protocol(), sv[0]), peerEnd(sv[1])};
}

}  // namespace kit
