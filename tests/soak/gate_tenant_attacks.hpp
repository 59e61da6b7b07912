// The gate soak's tenant attacks: once, after the waves, with nothing else running, each
// holds one container (or a few) at or past a per-container or gate-wide bound and checks that
// the gate stays bounded, that what waits is answered once it may go on, and that a neighbour
// is served.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "tests/kit/gate_process.hpp"
#include "tests/soak/gate_consumers.hpp"
#include "tests/soak/gate_engine.hpp"
#include "tests/soak/gate_shared.hpp"

namespace soak {

// The invariants only the tenant attacks judge; they share the others with the waves.
inline constexpr const char* kBacklog = "a container's backlog neither starves a neighbour nor stops its own runs";
inline constexpr const char* kNothingDropped = "requests past the bounds wait: none is refused or dropped";
inline constexpr const char* kLinesMemory = "request lines pipelined past the bounds keep the gate's memory bounded";
inline constexpr const char* kRepliesMemory = "unread replies of one container keep the gate's memory bounded";
inline constexpr const char* kNotDraining = "a container past its reply budget has its streams ended as not draining";
inline constexpr const char* kAtBudgets = "containers at their budgets together keep the gate bounded and a neighbour served";
inline constexpr const char* kFloodNoError = "admitted streams get no error reply during a reconnecting descriptor flood";
inline constexpr const char* kAttestBound = "at most 64 attestations are under way at once";
inline constexpr const char* kBurstServed = "every connection of a burst is served or refused by a line naming it";
inline constexpr const char* kHangupReturns = "a stream that hangs up past its bounds gives back what it held";
inline constexpr const char* kIdleNeighbour = "a neighbour is served while one container holds 1,000 idle connections";
inline constexpr const char* kTenantsRest = "after the tenant attacks descriptors, threads and children return to baseline";

// What every tenant attack works with.
struct tenantRig {
  consumerFleet& fleet;
  chaosEngine& engine;
  const kit::gateProcess& gate;
  pid_t gatePid;
  const soakOptions& o;
  kit::processFacts base;
  bool memoryChecks;  // false on a sanitizer build
};

// Runs the tenant attacks in turn, each after the gate has come to rest; returns where the
// next stretch's gate lines begin.
std::size_t tenantAttacks(tenantRig& t, std::size_t logFrom);

}  // namespace soak
