// The gate soak's verdicts on the consumers' streams the gate ended: each end must be one of
// the gate's lines accounts for, with a reason the soak caused.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/kit/gate_process.hpp"
#include "tests/soak/gate_shared.hpp"

namespace soak {

constexpr const char* kNeverEnded = "a reading consumer's stream is never ended by the gate";

// What the soak did in a stretch of the run that entitles the gate to turn a consumer away.
struct stretchFacts {
  bool fdFlood = false;  // a descriptor flood filled the gate's table
  long engineDrops = 0;  // connections the engine stand-in closed unanswered
};

// The pid a gate line names ("peer pid N", "(peer pid N)"), or 0.
pid_t pidNamed(const std::string& line);

// The gate writes its lines in order on one pipe, each before it closes the connection it is
// about. So once the line about a connection made now has been read, every line about a stream
// this stretch saw ended has been too. Fills `lines` and returns that line's index (the size of
// `lines` when it never came).
std::size_t syncGateLog(const kit::gateProcess& gate, std::size_t from, std::vector<std::string>& lines);

// Judges the consumers' streams the gate ended since the last call against its lines from
// `from` on: each end must be one a line accounts for with a reason the soak caused. Each line
// accounts for one end only. Returns where the next stretch's lines begin.
std::size_t judgeGateEnds(const kit::gateProcess& gate, std::size_t from, const stretchFacts& facts);

}  // namespace soak
