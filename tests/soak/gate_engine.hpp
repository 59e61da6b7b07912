// The gate soak's engine stand-in: inspect answers with latency, errors, garbage and stalls,
// on a thread of its own, with a thread for each connection up to a bound.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/soak/gate_shared.hpp"

namespace soak {

enum class engineMode { ok, error, garbage, stall };

class chaosEngine {
 public:
  chaosEngine();
  ~chaosEngine();
  void setContainer(const std::string& id, const std::string& identity, pid_t pid, engineMode mode,
                    bool fast = false);
  // Every answer for the container waits this long first (instead of the random latency).
  void setDelay(const std::string& id, millis delay);
  long calls(const std::string& id);
  // The most inspections of the container under way at once since the last reset: from its
  // request read whole to the moment before its answer is written, inside the gate's own span.
  int peakInFlight(const std::string& id);
  void resetPeak(const std::string& id);
  // Connections closed unanswered at the thread bound: the gate can only fail their inspection.
  long dropped() const { return dropped_; }

 private:
  struct engineEntry {
    std::string identity;
    pid_t pid = 0;
    engineMode mode = engineMode::ok;
    bool fast = false;
    millis delay{0};
  };

  void acceptLoop();
  void serve(int fd);

  uniqueFd listener_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::atomic<long> dropped_{0};
  std::mutex m_;
  std::map<std::string, engineEntry> table_;
  std::map<std::string, long> calls_;
  std::map<std::string, int> inFlight_, peak_;
};

}  // namespace soak
