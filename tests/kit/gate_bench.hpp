// What the gate benchmarks share: a trivial tool, many admitted streams, a reader and the figures.
// What the gate benchmarks share: a gate whose resolve tool is the trivial one, many admitted
// streams, an epoll reader that waits for one line on each, and the figures they print.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "tests/kit/gate_rig.hpp"

namespace kit {

using steadyClock = std::chrono::steady_clock;
using nanos = std::chrono::nanoseconds;

// Raises this process's descriptor limit to its hard limit: the streams need thousands.
void raiseDescriptorLimit();
// Puts the trivial tool (prints {}) at the resolve tool's path.
void installTrivialTool();
std::string trivialToolPath();

// `n` connections of `identity`, spread over containers first..first+containers-1. Returns
// once the gate has admitted every one of them (a delivery to the identity counts them all);
// the pushed lines that proved it have been read.
std::vector<common::uniqueFd> admittedStreams(kit::gateRig& rig, const std::string& identity,
                                              std::size_t n, unsigned firstContainer,
                                              unsigned containers);
// Deliveries made through the gate since it started: the number of the last pushed line.
std::uint64_t& deliveries();
std::string pushedLine(const std::string& payload, std::uint64_t n);
// Writes one delivery on an internal-leg connection and returns its answer line.
std::string deliver(int leg, const std::string& identity, const std::string& payload);

// Reads every fd until `tail` has come on it; returns the moment the last one got there.
steadyClock::time_point readEach(const std::vector<int>& fds, const std::string& tail,
                           std::chrono::seconds timeout = std::chrono::seconds(60));

// Resident set size of a process, in KiB.
long rssKiB(pid_t pid);

double percentile(std::vector<double> v, double p);
void row(const std::string& what, double gate, double baseline, const std::string& unit,
         const std::string& goal);

}  // namespace kit
