// The gate soak's shared pieces: the gate's resident memory and the sampler of its resources.
#include "tests/soak/gate_shared.hpp"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

namespace soak {

long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

resourceSampler::resourceSampler(pid_t pid, const std::string& path, steadyClock::time_point t0)
    : pid_(pid), t0_(t0), out_(path) {
  out_ << "t\tfds\tthreads\tchildren\trss_kib\tphase\n";
  thread_ = std::thread([this] { run(); });
}

resourceSampler::~resourceSampler() {
  stop_ = true;
  thread_.join();
}

void resourceSampler::phase(const std::string& p) {
  std::lock_guard l(m_);
  phase_ = p;
}

void resourceSampler::run() {
  while (!stop_) {
    long rss = rssKiB(pid_);
    if (rss < 0 || ::kill(pid_, 0) != 0) {
      if (!gateDead.exchange(true)) tally.violate("the gate never exits", "the gate process is gone");
    } else {
      auto f = kit::factsOf(pid_);
      peak_ = std::max<long>(peak_, rss);
      std::lock_guard l(m_);
      out_ << fmt::format("{:.2f}\t{}\t{}\t{}\t{}\t{}\n", secondsSince(t0_), f.fds, f.threads, f.children, rss, phase_);
      out_.flush();
    }
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace soak
