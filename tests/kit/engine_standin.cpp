// The engine stand-in: an HTTP/1.1 server on a Unix socket answering container inspects.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"

namespace kit {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}
}  // namespace

std::string httpResponse(int status, std::string_view body, std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reasonOf(status), extraHeaders, body.size(), body);
}

std::string chunkedResponse(int status, const std::vector<std::string>& chunks) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n",
      status, reasonOf(status));
  for (const auto& c : chunks)
    if (!c.empty()) r += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  r += "0\r\n\r\n";
  return r;
}

std::string closeDelimitedResponse(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}",
                     status, reasonOf(status), body);
}

std::string inspectBody(const std::map<std::string, std::string>& annotations, pid_t mainPid) {
  std::string b = fmt::format(
      R"({{"Id":"x","State":{{"Status":"{}","Running":{},"Pid":{}}},)"
      R"("HostConfig":{{"NetworkMode":"none","Annotations":{{)",
      mainPid > 0 ? "running" : "exited", mainPid > 0, mainPid > 0 ? mainPid : 0);
  bool first = true;
  for (const auto& [k, v] : annotations) {
    if (!first) b.push_back(',');
    first = false;
    appendJsonString(b, k);
    b.push_back(':');
    appendJsonString(b, v);
  }
  b += "}}}";
  return b;
}

struct engineStandin::standinState {
  asio::io_context ioc{1};
  stream_protocol::acceptor acceptor{ioc};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, std::map<std::string, std::string>> annotations;
  std::map<std::string, pid_t> mainPids;
  std::map<std::string, cannedReply> replies;
  std::optional<cannedReply> defaultReply;
  std::map<std::string, int> calls;
  std::vector<std::string> heads;
  int total = 0;
  int connections = 0;
  int open = 0;

  cannedReply decide(const std::string& head) {
    std::string target;
    auto sp = head.find(' ');
    if (sp != std::string::npos) {
      auto sp2 = head.find(' ', sp + 1);
      if (sp2 != std::string::npos) target = head.substr(sp + 1, sp2 - sp - 1);
    }
    // Podman's libpod endpoint counts as an inspect too; its replies are the test's to set.
    constexpr std::string_view libpod = "/v4.0.0/libpod";
    if (target.starts_with(libpod)) target.erase(0, libpod.size());
    constexpr std::string_view pre = "/containers/", post = "/json";
    std::string id;
    bool inspect = target.size() > pre.size() + post.size() && target.starts_with(pre) &&
                   target.ends_with(post);
    if (inspect) id = target.substr(pre.size(), target.size() - pre.size() - post.size());

    std::lock_guard lock(mu);
    heads.push_back(head);
    ++total;
    if (!inspect) {
      changed.notify_all();
      return {httpResponse(400, R"({"message":"page not found"})"), cannedReply::afterReply::close};
    }
    ++calls[id];
    changed.notify_all();
    if (auto it = replies.find(id); it != replies.end()) return it->second;
    if (defaultReply) return *defaultReply;
    if (auto it = annotations.find(id); it != annotations.end()) {
      auto pid = mainPids.find(id);
      return {httpResponse(200, inspectBody(it->second, pid == mainPids.end() ? 0 : pid->second)),
              cannedReply::afterReply::close};
    }
    return {httpResponse(404, fmt::format(R"({{"message":"No such container: {}"}})", id)),
            cannedReply::afterReply::close};
  }

  void connectionEnded() {
    std::lock_guard lock(mu);
    --open;
    changed.notify_all();
  }

  asio::awaitable<void> session(stream_protocol::socket sock) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (!ec) {
      cannedReply reply = decide(buf.substr(0, n));
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(reply.bytes), kTuple);
      (void)wn;
      if (!wec && reply.then == cannedReply::afterReply::hold) {
        char sink[512];
        for (;;) {
          auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
          (void)rn;
          if (rec) break;
        }
      }
    }
    boost::system::error_code ignored;
    sock.shutdown(stream_protocol::socket::shutdown_send, ignored);
    sock.close(ignored);
    connectionEnded();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++connections;
        ++open;
      }
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }
};

engineStandin::engineStandin(std::string socketPath)
    : path_(std::move(socketPath)), state_(std::make_shared<standinState>()) {
  if (path_ == kEngineSocket) requireIsolation();
  ::unlink(path_.c_str());
  stream_protocol::endpoint ep(path_);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(state_->ioc, state_->acceptLoop(), asio::detached);
  thread_ = std::thread([s = state_.get()] { s->ioc.run(); });
}

engineStandin::~engineStandin() {
  state_->ioc.stop();
  thread_.join();
  ::unlink(path_.c_str());
}

void engineStandin::setAnnotation(const std::string& id, const std::string& key,
                                  const std::string& value) {
  std::lock_guard lock(state_->mu);
  state_->annotations[id][key] = value;
}

void engineStandin::setMainPid(const std::string& id, pid_t pid) {
  std::lock_guard lock(state_->mu);
  state_->mainPids[id] = pid;
}

void engineStandin::setReply(const std::string& id, cannedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[id] = std::move(reply);
}

void engineStandin::setDefaultReply(cannedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->defaultReply = std::move(reply);
}

int engineStandin::calls(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(id);
  return it == state_->calls.end() ? 0 : it->second;
}

int engineStandin::totalCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

int engineStandin::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int engineStandin::openConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

bool engineStandin::waitForCalls(const std::string& id, int n, millis timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->calls.find(id);
    return it != state_->calls.end() && it->second >= n;
  });
}

bool engineStandin::waitIdle(millis timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open == 0; });
}

std::vector<std::string> engineStandin::requestHeads() const {
  std::lock_guard lock(state_->mu);
  return state_->heads;
}

}  // namespace kit
