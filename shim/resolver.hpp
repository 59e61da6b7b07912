// The host-wide limited configuration lookup: a lock file per slot under /run, held while the
// resolve tool runs under its deadline.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/fd.hpp"
#include "common/tools.hpp"
#include "shim/child.hpp"
#include "shim/document.hpp"
#include "common/result.hpp"

namespace shim {

// The binary always uses the defaults; tests shorten the times and move the paths.
struct resolverLimits {
  steadyClock::duration deadline = std::chrono::seconds(30);
  steadyClock::duration outputWait = std::chrono::seconds(30);
  std::string slotDir = "/run/zorv-sdk/resolver-slots";
  std::string tool{common::kResolveTool};
  std::size_t outputCap = std::size_t{16} << 20;
  unsigned slots = 0;  // 0: resolverSlots()
  pid_t pid = 0;       // 0: this process
};

// Processors in the affinity set right now, at least 2.
unsigned slotsFromAffinity();

// slotsFromAffinity() as it was at the first call.
unsigned resolverSlots();

// A held slot, or an empty descriptor when none could be had (never an error).
// A stop request ends the wait for a busy home slot with no slot.
common::uniqueFd takeResolverSlot(const resolverLimits& limits = {},
                                  const stopRequests* stops = nullptr);
void releaseResolverSlot(common::uniqueFd& slot);

common::result<envValues> resolve(const std::string& identity, const resolverLimits& limits = {});

// The user-facing message for a failed run.
std::string resolveFailure(const timeLimit& deadline, const programError& error);

}  // namespace shim
