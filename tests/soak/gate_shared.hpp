// What every part of the gate soak shares: its options, its tally and the flags by which the
// attacks and the consumers tell each other what is going on, random draws, and the sampler of
// the gate's resources.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "tests/kit/gate_rig.hpp"
#include "tests/soak/soak_tally.hpp"

namespace soak {

using namespace std::chrono_literals;
using common::uniqueFd;
using millis = std::chrono::milliseconds;

struct soakOptions {
  int duration = 60;
  int consumers = 500;
  int containers = 50;
  int identities = 20;
  int probes = 10;
  int waveSeconds = 80;
  int unloadedSeconds = 15;
  int fdLimit = 4096;
  int memConns = 40;
  int pushers = 4;
  int pushRate = 400;        // deliveries per second, all pushers together
  double requestRate = 1.0;  // per consumer per second
  bool enforceLatency = true;
  // Attacks left out (--skip), only to see what else holds on a build that one of them breaks:
  // fd-flood, conn-flood, memory, forged, big-output, and the tenant attacks below.
  std::set<std::string> skip;
  bool runs(const char* attack) const { return !skip.count(attack); }
  std::string out = ".";
  // The tenant attacks, once after the waves (skipped as backlog, big-lines, unread-replies,
  // at-budgets, reconnect-flood, attest-burst, hangup, idle), and the time kept for them.
  int tenantSeconds = 60;
  int backlogLines = 375;  // per stream, four streams
  int backlogGets = 4;
  int linesConns = 8, linesEach = 24;  // 768 MiB offered
  int hoardConns = 16, hoardEach = 8;  // 1.9 GB asked for
  int budgetContainers = 24, budgetLines = 72, budgetPadKib = 224;
  int floodFdLimit = 1000, floodRounds = 8;
  int burst = 200, burstPeers = 10;
  int hangupRounds = 5;
  int idleConns = 1000;
};

constexpr int kConnLimit = 1024;

inline soakTally tally;
inline std::atomic<bool> gateDead{false};
inline std::atomic<bool> fdFloodActive{false};
inline std::atomic<bool> memoryAttackActive{false};
inline std::atomic<bool> longRunsAllowed{false};
inline std::atomic<int> longRunsInFlight{0};
inline std::atomic<int> bigOutputsInFlight{0};
inline std::atomic<bool> bigOutputs{true};

inline double secondsSince(steadyClock::time_point t0) {
  return std::chrono::duration<double>(steadyClock::now() - t0).count();
}

inline thread_local std::mt19937_64 rng{std::random_device{}()};
inline int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
inline bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

long rssKiB(pid_t pid);

struct sampleFacts {
  kit::processFacts p;
  long rss = 0;
};

// The gate's descriptors, threads, children and resident memory every 250 ms, written to a
// file with the phase of the run; the gate's end is a violation the moment it is seen.
class resourceSampler {
 public:
  resourceSampler(pid_t pid, const std::string& path, steadyClock::time_point t0);
  ~resourceSampler();
  void phase(const std::string& p);
  long peakRss() const { return peak_; }
  void resetPeak() { peak_ = 0; }

 private:
  void run();
  pid_t pid_;
  steadyClock::time_point t0_;
  std::ofstream out_;
  std::mutex m_;
  std::string phase_ = "start";
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace soak
