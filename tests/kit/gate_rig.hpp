// gateRig: a running gate with recording stub tools, an engine stand-in and peers; process facts.
// What the gate's black-box tests and benchmarks share on top of the test kit: the recording
// stub tools, a running gate with its engine, admitted consumers and host peers, and the
// process facts (descriptors, children, threads) that leak checks compare.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/gate_process.hpp"
#include "tests/kit/peer.hpp"

namespace kit {

using kit::millis;
using namespace std::chrono_literals;

inline constexpr std::string_view kResolveTool = "/usr/bin/zorv-config-resolve";
inline constexpr std::string_view kSetTool = "/usr/bin/zorv-config-set";

// ---- stub tools -----------------------------------------------------------------------------

// Puts the recording stub (tests/kit/bin/stub_tool.cpp) at both tool paths.
void installStubTools();
// Where the stubs keep their records, control files and release files.
std::string stubRecordDir();
// Directives for runs whose input names none (no fields, or fields without a "stub" member).
void setDirectives(std::string_view toolPath, std::string_view directives);
// Lets every run waiting with wait=NAME go on.
void release(std::string_view name);
// A "fields" value that makes the stub follow these directives.
std::string stubFields(std::string_view directives);
std::string hex(std::string_view bytes);

struct toolRecord {
  std::vector<std::string> argv, env;
  std::string fds, input, cwd;
  pid_t pid = -1, pgid = -1;
  std::optional<pid_t> holder;
  std::optional<std::string> answer;
  bool ended = false;  // got through its directives (not killed on the way)
};
// The record of the run tagged `tag`, once its start records are complete.
std::optional<toolRecord> toolRun(std::string_view tag);
std::optional<toolRecord> waitToolRun(std::string_view tag, millis timeout = 10s);
// True once the process is gone or a zombie.
bool waitDead(pid_t pid, millis timeout = 10s);

// ---- request lines --------------------------------------------------------------------------

// {"request":R,"id":ID[,"fields":FIELDS]}\n, FIELDS raw.
std::string requestLine(std::string_view request, std::string_view id,
                        std::optional<std::string_view> fields = std::nullopt);
// The value of a string member of a compact reply line ("" when absent).
std::string member(std::string_view line, std::string_view name);
bool hasMember(std::string_view line, std::string_view name);
// Lines read from fd until `n` have come (or one read times out), keyed by their id.
std::map<std::string, std::string> repliesById(int fd, std::size_t n, millis timeout = 10s);
// Nothing arrives on fd within the span: all a test can say about a line still withheld.
bool quietFor(int fd, millis span);

// ---- a running gate ---------------------------------------------------------------------------

class gateRig {
 public:
  gateRig();  // stubs installed, engine up, gate activated and its internal leg open
  ~gateRig();

  // A connection from container n (annotated with identity) whose stream the gate has
  // admitted: one get has been answered on it.
  common::uniqueFd consumer(unsigned container, const std::string& identity);
  // A connection from container n, not yet known to be admitted.
  common::uniqueFd connectFrom(unsigned container, const std::string& identity);
  // An internal-leg connection from this (root, host) process.
  common::uniqueFd internal();
  kit::peerProcess& peer(unsigned container);

  // Gate log lines, the activation's own refusal left out.
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view line) const;
  bool waitForCount(std::string_view line, std::size_t n, millis timeout = 10s) const;

  kit::engineStandin engine;
  kit::gateProcess gate;

 private:
  std::map<unsigned, std::unique_ptr<kit::peerProcess>> peers_;
  std::map<unsigned, std::string> identities_;
};

// ---- process facts ----------------------------------------------------------------------------

struct processFacts {
  std::size_t fds = 0, threads = 0, children = 0;
  bool operator==(const processFacts&) const = default;
};
processFacts factsOf(pid_t pid);
std::string describe(const processFacts& f);
// One line per child: pid, state, and where its descriptors point.
std::string describeChildren(pid_t pid);
// Facts once the process has no children and they have held still for a moment.
processFacts restingFacts(pid_t pid, millis timeout = 10s);
// Facts once they equal `want`, or the last ones seen when the timeout passes first.
processFacts waitForFacts(pid_t pid, const processFacts& want, millis timeout);

}  // namespace kit
