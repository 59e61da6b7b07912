// The gate soak's attackers during a wave: misbehaving peers, forged container cgroups,
// containers whose engine answers go wrong, the pushers on the internal leg, and the floods of
// connections, descriptors and unfinished lines.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tests/soak/gate_consumers.hpp"
#include "tests/soak/gate_engine.hpp"
#include "tests/soak/gate_shared.hpp"
#include "tests/soak/gate_verdicts.hpp"

namespace soak {

// Peers of the attackers' containers that send garbage, reply-shaped and oversized lines,
// stall without reading, hang up halfway or right after their requests.
void misbehave(consumerFleet& fleet, std::vector<benchContainer*> attackers, std::atomic<bool>& stop);
// Host processes in cgroups that name a real container without being in it.
void forgers(const std::string& socket, const std::string& victimId, std::atomic<bool>& stop);
// Peers of containers whose engine answer fails, is garbage or stalls: none may be served.
void brokenEngines(consumerFleet& fleet, const std::vector<benchContainer*>& chaos, std::atomic<bool>& stop);
// One producer on the internal leg, delivering to random identities at `rate` a second.
void pusher(int producer, const std::vector<std::string>& identities, int rate, std::atomic<bool>& stop,
            std::map<std::string, std::atomic<long>>& seqs);

// Opens connections from one container until told to stop; returns them for the caller to hold.
std::vector<uniqueFd> flood(consumerFleet& fleet, benchContainer& c, int n, std::atomic<bool>& stop);
// Connections the gate has neither written to nor closed.
std::size_t stillOpen(const std::vector<uniqueFd>& fds);

// What the floods of a wave work with.
struct waveRig {
  consumerFleet& fleet;
  chaosEngine& engine;
  pid_t gatePid;
  const soakOptions& o;
  resourceSampler& sampler;
  long baseRss;  // KiB, at the baseline
  bool sanitized;
  int wave;
};
// One container floods connections up to its limit and past it.
void connectionFlood(waveRig& w, benchContainer& connFlood, std::atomic<bool>& stop);
// Unfinished lines from one container, 8 MiB less one byte each.
void unfinishedLines(waveRig& w, benchContainer& hoarder);
// Several containers fill the gate's descriptor table while the load goes on.
void descriptorFlood(waveRig& w, const std::vector<benchContainer*>& flooders, stretchFacts& facts);

}  // namespace soak
