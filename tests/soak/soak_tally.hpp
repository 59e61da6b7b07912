// Counters and invariant violations of a soak run, written as one tab-separated results file
// that tests/soak/reliability_report.sh turns into docs/reliability.md.
//   meta      KEY        VALUE
//   count     NAME       N          what was served, injected or observed
//   invariant NAME       N          violations (the goal is 0)
//   example   NAME       TEXT       the first few violations of an invariant, for the reader
#pragma once
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

using steadyClock = std::chrono::steady_clock;

class soakTally {
 public:
  void meta(const std::string& key, const std::string& value) {
    std::lock_guard l(m_);
    meta_[key] = value;
  }
  void add(const std::string& name, long n = 1) {
    std::lock_guard l(m_);
    counts_[name] += n;
  }
  // Names every invariant up front, so a clean run still lists it with 0.
  void invariant(const std::string& name) {
    std::lock_guard l(m_);
    order_.push_back(name);
    violations_[name];
  }
  void violate(const std::string& name, const std::string& example, long n = 1) {
    std::lock_guard l(m_);
    if (!violations_.count(name)) order_.push_back(name);
    violations_[name] += n;
    auto& ex = examples_[name];
    if (ex.size() < 5) ex.push_back(example.substr(0, 400));
    std::fprintf(stderr, "soak: VIOLATION %s: %s\n", name.c_str(), example.substr(0, 400).c_str());
  }
  long violations() const {
    std::lock_guard l(m_);
    long n = 0;
    for (auto& [k, v] : violations_) n += v;
    return n;
  }
  long count(const std::string& name) const {
    std::lock_guard l(m_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  bool write(const std::string& path) const {
    std::lock_guard l(m_);
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    auto clean = [](std::string s) {
      for (auto& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      return s;
    };
    for (auto& [k, v] : meta_) std::fprintf(f, "meta\t%s\t%s\n", k.c_str(), clean(v).c_str());
    for (auto& [k, v] : counts_) std::fprintf(f, "count\t%s\t%ld\n", k.c_str(), v);
    for (auto& k : order_) std::fprintf(f, "invariant\t%s\t%ld\n", k.c_str(), violations_.at(k));
    for (auto& [k, ex] : examples_)
      for (auto& e : ex) std::fprintf(f, "example\t%s\t%s\n", k.c_str(), clean(e).c_str());
    std::fclose(f);
    return true;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> meta_;
  std::map<std::string, long> counts_;
  std::vector<std::string> order_;
  std::map<std::string, long> violations_;
  std::map<std::string, std::vector<std::string>> examples_;
};

}  // namespace soak
