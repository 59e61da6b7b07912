// The gate soak's engine stand-in.
#include "tests/soak/gate_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "tests/kit/engine_standin.hpp"
#include "tests/kit/io.hpp"

namespace soak {

chaosEngine::chaosEngine() {
  ::unlink(std::string(kit::kEngineSocket).c_str());
  listener_ = kit::listenUnix(std::string(kit::kEngineSocket));
  if (!listener_) throw std::runtime_error("soak: cannot listen on the engine socket");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

chaosEngine::~chaosEngine() {
  stop_ = true;
  acceptor_.join();
  for (int i = 0; i < 300 && active_ > 0; ++i) std::this_thread::sleep_for(100ms);
}

void chaosEngine::setContainer(const std::string& id, const std::string& identity, pid_t pid, engineMode mode,
                               bool fast) {
  std::lock_guard l(m_);
  table_[id] = {identity, pid, mode, fast};
}

void chaosEngine::setDelay(const std::string& id, millis delay) {
  std::lock_guard l(m_);
  table_[id].delay = delay;
}

long chaosEngine::calls(const std::string& id) {
  std::lock_guard l(m_);
  return calls_[id];
}

int chaosEngine::peakInFlight(const std::string& id) {
  std::lock_guard l(m_);
  return peak_[id];
}

void chaosEngine::resetPeak(const std::string& id) {
  std::lock_guard l(m_);
  peak_[id] = inFlight_[id];
}

void chaosEngine::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (active_ > 2000) {  // bound our own threads; the gate sees a closed connection
      ::close(fd);
      ++dropped_;
      tally.add("engine: connections dropped (stand-in at its thread bound)");
      continue;
    }
    ++active_;
    std::thread([this, fd] {
      serve(fd);
      ::close(fd);
      --active_;
    }).detach();
  }
}

void chaosEngine::serve(int fd) {
  std::string req;
  char buf[4096];
  auto end = steadyClock::now() + 5s;
  while (req.find("\r\n\r\n") == std::string::npos && steadyClock::now() < end && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::string id;
  if (auto at = req.find("/containers/"); at != std::string::npos) {
    auto stop = req.find("/json", at);
    if (stop != std::string::npos) id = req.substr(at + 12, stop - at - 12);
  }
  engineEntry e;
  bool known;
  {
    std::lock_guard l(m_);
    ++calls_[id];
    auto it = table_.find(id);
    known = it != table_.end();
    if (known) e = it->second;
    peak_[id] = std::max(peak_[id], ++inFlight_[id]);
  }
  struct answered {
    chaosEngine& self;
    const std::string& id;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      std::lock_guard l(self.m_);
      --self.inFlight_[id];
    }
    ~answered() { (*this)(); }
  } answer{*this, id};
  if (e.delay.count() > 0) {
    std::this_thread::sleep_for(e.delay);
  } else if (!e.fast) {
    int roll = uniform(0, 999);
    millis delay = roll < 900 ? millis(uniform(0, 2)) : roll < 990 ? millis(uniform(5, 30)) : millis(uniform(100, 300));
    std::this_thread::sleep_for(delay);
  }
  std::string out;
  if (!known) {
    out = kit::httpResponse(404, R"({"message":"No such container"})");
  } else if (e.mode == engineMode::error) {
    out = kit::httpResponse(500, R"({"message":"engine is having a bad day"})");
    tally.add("engine: error replies");
  } else if (e.mode == engineMode::garbage) {
    out = kit::httpResponse(200, "{\"HostConfig\":[garbage");
    tally.add("engine: garbage replies");
  } else if (e.mode == engineMode::stall) {
    tally.add("engine: stalled replies");
    auto until = steadyClock::now() + 15s;
    while (!stop_ && steadyClock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  } else {
    out = kit::httpResponse(
        200, fmt::format(R"({{"Id":"{}","State":{{"Status":"running","Running":true,"Pid":{}}},)"
                         R"("HostConfig":{{"Annotations":{{"se.zorv.config-id":"{}"}}}}}})",
                         id, e.pid, e.identity));
  }
  answer();
  kit::writeAll(fd, out);
}

}  // namespace soak
