// The gate benchmarks' shared gate, streams, line reader and figures.
#include "tests/kit/gate_bench.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace kit {

void raiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

std::string trivialToolPath() { return GBB_BENCH_TOOL; }

void installTrivialTool() {
  kit::replaceFile(std::string(kit::kResolveTool), kit::readFile(GBB_BENCH_TOOL), 0755);
}

std::uint64_t& deliveries() {
  static std::uint64_t n = 0;
  return n;
}

std::string pushedLine(const std::string& payload, std::uint64_t n) {
  return fmt::format(R"({{"request":"set","fields":{},"id":"push-{}"}})", payload, n) + "\n";
}

std::string deliver(int leg, const std::string& identity, const std::string& payload) {
  ++deliveries();
  kit::writeAll(leg, fmt::format(R"({{"deliver":"{}","payload":{}}})", identity, payload) + "\n");
  return kit::readLine(leg, std::chrono::seconds(30)).text;
}

std::vector<common::uniqueFd> admittedStreams(kit::gateRig& rig, const std::string& identity,
                                              std::size_t n, unsigned firstContainer,
                                              unsigned containers) {
  std::vector<common::uniqueFd> fds;
  fds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    fds.push_back(rig.connectFrom(firstContainer + static_cast<unsigned>(i % containers), identity));
    if (!fds.back()) throw std::runtime_error(fmt::format("connect {} failed", i));
  }
  auto leg = rig.internal();
  auto deadline = steadyClock::now() + std::chrono::seconds(120);
  static unsigned probes = 0;
  std::string payload;
  for (;;) {
    payload = fmt::format(R"({{"probe":{}}})", ++probes);
    std::string answer = deliver(leg.get(), identity, payload);
    if (answer == fmt::format(R"({{"written":{}}})", n)) break;
    if (steadyClock::now() > deadline) throw std::runtime_error("streams not admitted: " + answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read past the last probe on every stream, so later reads start clean.
  std::vector<int> raw;
  for (auto& f : fds) raw.push_back(f.get());
  readEach(raw, pushedLine(payload, deliveries()));
  return fds;
}

steadyClock::time_point readEach(const std::vector<int>& fds, const std::string& tail, std::chrono::seconds timeout) {
  common::uniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<std::string> seen(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fds[i], &e);
  }
  std::size_t done = 0;
  steadyClock::time_point last = steadyClock::now();
  auto deadline = steadyClock::now() + timeout;
  std::vector<epoll_event> events(1024);
  char buf[65536];
  while (done < fds.size()) {
    if (steadyClock::now() > deadline) throw std::runtime_error(fmt::format("{} of {} streams read", done, fds.size()));
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r <= 0) throw std::runtime_error(fmt::format("stream {} ended", i));
      std::string& s = seen[i];
      s.append(buf, static_cast<std::size_t>(r));
      bool found = s.find(tail) != std::string::npos;
      if (s.size() >= tail.size()) s.erase(0, s.size() - tail.size() + 1);
      if (found) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fds[i], nullptr);
        ++done;
        last = steadyClock::now();
      }
    }
  }
  return last;
}

long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void row(const std::string& what, double gate, double baseline, const std::string& unit,
         const std::string& goal) {
  fmt::print("{:<44} gate {:>12.1f} {:<8} baseline {:>12.1f} {:<8} ratio {:>6.3f}   goal {}\n", what,
             gate, unit, baseline, unit, baseline != 0 ? gate / baseline : 0.0, goal);
  std::fflush(stdout);
}

}  // namespace kit
