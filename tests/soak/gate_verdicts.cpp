// The gate soak's verdicts on the streams the gate ended.
#include "tests/soak/gate_verdicts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/peer.hpp"
#include "tests/soak/gate_consumers.hpp"

namespace soak {

// Settles every consumer stream end of a stretch against the gate's log. syncGateLog connects a
// marker peer and waits for the line about it, which closes the stretch. judgeGateEnds then
// indexes the lines before it by pid or, where they name none, by container, and uses up one line
// for each end of a stream not yet admitted. An end whose line soakCause can explain is only
// counted; the others, and the end of an admitted stream, become violations with log context on
// stderr. The returned index has to be the next call's `from`, or lines would be judged twice.
pid_t pidNamed(const std::string& line) {
  // The tag is 9 characters long and atol stops at the first non-digit, so "(peer pid 4711)" gives
  // 4711.
  auto at = line.find("peer pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(line.c_str() + at + 9));
}

namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The short container id that a line naming no pid is about ("... for C: ...", "container C ...").
std::string containerNamed(const std::string& line) {
  for (std::string lead : {"for ", "container "}) {
    for (auto at = line.find(lead); at != std::string::npos; at = line.find(lead, at + 1)) {
      std::size_t b = at + lead.size(), e = b;
      while (e < line.size() && lowerHex(line[e])) ++e;
      // Only a run of exactly 12 counts. In "for container 0123456789ab" the lead "for " is
      // followed by the one-digit run "c", so the search goes on and "container " finds the id.
      if (e - b == 12) return line.substr(b, 12);
    }
  }
  return "";
}

// The reason the soak gave the gate for a line that turned a consumer away, or null when the
// soak gave it none.
const char* soakCause(const std::string& line, const stretchFacts& f) {
  // A cause counts only if this stretch's facts back it: the same line in a stretch without a
  // flood yields null, and the end becomes a violation.
  if (f.fdFlood && line.find("refusing a connection: the last ") != std::string::npos)
    return "descriptor reserve during a descriptor flood";
  if (f.fdFlood && line.find("too many open files") != std::string::npos)
    return "descriptors ran out during a descriptor flood";
  if ((f.fdFlood || f.engineDrops > 0) && line.find("engine inspect") != std::string::npos)
    return "engine failure while the flood or the stand-in's own drops loaded it";
  return nullptr;
}

// A line with its numbers, ids and quoted texts blotted out: what kind of line it is.
std::string shapeOf(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t j = i;
    while (j < line.size() && lowerHex(line[j])) ++j;
    // Tested before the digits, so that an id starting with a digit becomes one C and not a mix of
    // N and letters. Shorter runs fall through: "pid 4711" becomes "pid N".
    if (j - i >= 12) {
      out += 'C';
      i = j;
    } else if (line[i] >= '0' && line[i] <= '9') {
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      out += 'N';
    } else if (line[i] == '"') {
      auto close = line.find('"', i + 1);
      out += "\"Q\"";
      // An unclosed quote swallows the rest of the line.
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      out += line[i++];
    }
  }
  return out;
}

// For a failed run to be read without running it again: the gate's lines around the ones that
// name the connection's pid, its identity's and container's lines that end or refuse a
// connection, and what kinds of line the stretch held.
void printGateContext(const std::vector<std::string>& lines, std::size_t from, std::size_t end,
                      const gateEnd& e) {
  auto say = [](const std::string& s) { std::fprintf(stderr, "soak: | %s\n", s.substr(0, 300).c_str()); };
  say(fmt::format("c{} peer pid {}, identity {}, container {}: gate log lines {} to {} are this stretch", e.index,
                  e.pid, e.identity, e.container, from + 1, end));
  std::set<std::size_t> near;
  std::set<std::size_t> naming;
  for (std::size_t i = from; i < end; ++i) {
    if (pidNamed(lines[i]) != e.pid) continue;
    naming.insert(i);
    // Up to three lines either side. The test keeps the unsigned index from wrapping and the
    // window inside the stretch: with from 100 and i 101 it covers 100 to 104. The set merges
    // overlapping windows.
    for (std::size_t j = i < from + 3 ? from : i - 3; j <= i + 3 && j < end; ++j) near.insert(j);
  }
  if (naming.empty()) say(fmt::format("no gate line names peer pid {}", e.pid));
  for (std::size_t i : near) say(fmt::format("{} {:>6}  {}", naming.count(i) ? '>' : ' ', i + 1, lines[i]));
  // The line about the end, if any, was written before the consumer saw it, and read soon after.
  std::size_t at = std::clamp(e.logAt, from, end);
  say(fmt::format("the gate's lines when the consumer saw the end (about line {}):", at + 1));
  for (std::size_t i = std::max(from, at >= 8 ? at - 8 : 0); i < end && i < at + 4; ++i)
    say(fmt::format("{} {:>6}  {}", naming.count(i) ? '>' : ' ', i + 1, lines[i]));
  // The closing quote keeps app-1 from matching the lines of app-10.
  std::string identityTag = fmt::format("identity=\"{}\" ", e.identity);
  std::vector<std::size_t> about;
  for (std::size_t i = from; i < end; ++i) {
    const std::string& l = lines[i];
    bool ending = l.starts_with("no identity attested") || l.find("refusing ") != std::string::npos;
    for (const char* word : {"ending the connection", "dropping it", "cannot reply", "cannot read the request",
                             "cannot deliver"})
      ending = ending || l.find(word) != std::string::npos;
    // Lines that name the pid were printed above, so they are left out here.
    if (ending && !naming.count(i) && (l.starts_with(identityTag) || l.find(e.container) != std::string::npos))
      about.push_back(i);
  }
  say(fmt::format("{} lines end or refuse a connection of identity {} or container {}{}", about.size(), e.identity,
                  e.container, about.size() > 10 ? "; the last 10:" : ""));
  for (std::size_t n = about.size() > 10 ? about.size() - 10 : 0; n < about.size(); ++n)
    say(fmt::format("  {:>6}  {}", about[n] + 1, lines[about[n]]));
  std::map<std::string, long> shapes;
  for (std::size_t i = from; i < end; ++i) ++shapes[shapeOf(lines[i])];
  std::vector<std::pair<long, std::string>> byCount;
  for (auto& [shape, n] : shapes) byCount.emplace_back(n, shape);
  // Sorting through reverse iterators puts the highest count first.
  std::sort(byCount.rbegin(), byCount.rend());
  say("kinds of line in the stretch, most frequent first:");
  for (std::size_t n = 0; n < byCount.size() && n < 12; ++n)
    say(fmt::format("  {:>6} x {}", byCount[n].first, byCount[n].second));
}

}  // namespace

// The search starts at `from`, so an older line with the same pid, since reused, is not taken for
// the marker's.
std::size_t syncGateLog(const kit::gateProcess& gate, std::size_t from, std::vector<std::string>& lines) {
  kit::peerProcess marker(kit::onHost());
  uniqueFd fd = marker.connect(gate.socketPath());
  auto until = steadyClock::now() + 30s;
  for (;;) {
    lines = gate.gateLines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (pidNamed(lines[i]) == marker.pid()) return i;
    // Checked after the scan, so the latest lines are searched once more before giving up. A
    // failed connection gives up after the first scan.
    if (!fd || gateDead || steadyClock::now() > until) return lines.size();
    std::this_thread::sleep_for(50ms);
  }
}

std::size_t judgeGateEnds(const kit::gateProcess& gate, std::size_t from, const stretchFacts& facts) {
  std::vector<std::string> lines;
  std::size_t end = syncGateLog(gate, from, lines);
  // A marker that was found has an index below the size, so equality means none came.
  if (end == lines.size() && !gateDead) tally.meta("gate.log_sync", "a stretch's closing line never came");
  std::map<pid_t, std::deque<std::size_t>> byPid;
  std::map<std::string, std::deque<std::size_t>> byContainer;
  for (std::size_t i = from; i < end; ++i) {
    const std::string& l = lines[i];
    // A line with a pid is filed by pid alone and can never account for another connection of its
    // container.
    if (pid_t p = pidNamed(l)) {
      byPid[p].push_back(i);
    } else if (l.starts_with("no identity attested (") ||
               l.find("refusing the connection: container ") != std::string::npos) {
      std::string c = containerNamed(l);
      if (!c.empty()) byContainer[c].push_back(i);
    }
  }
  auto take = [](auto& index, const auto& key) -> std::optional<std::size_t> {
    auto it = index.find(key);
    if (it == index.end() || it->second.empty()) return std::nullopt;
    std::size_t i = it->second.front();
    // Popping is what makes a line account for one end only; the oldest goes first.
    it->second.pop_front();
    return i;
  };
  std::vector<gateEnd> ends = takeGateEnds();
  for (const gateEnd& e : ends) {
    std::string why;
    // No line is looked up or used up here: no logged reason excuses ending an admitted stream.
    if (e.admitted) {
      why = "it was admitted, and a reading consumer gives the gate no cause to end its stream";
    } else {
      std::optional<std::size_t> i = take(byPid, e.pid);
      const char* naming = "their pid";
      if (!i) {
        // The fallback may take a line about another connection of the same container, so it is
        // tried only after the pid.
        i = take(byContainer, e.container);
        naming = "their container";
      }
      if (!i) {
        why = "no gate line names its pid or, naming no pid, its container";
      } else if (const char* cause = soakCause(lines[*i], facts)) {
        tally.add(fmt::format("consumers: turned away before their first reply, by a line naming {}: {}", naming,
                              cause));
        continue;
      } else {
        why = fmt::format("the gate's line about it gives a reason the soak did not cause: {}", lines[*i]);
      }
    }
    tally.violate(kNeverEnded, fmt::format("consumer c{} identity {} container {} peer pid {} ({}), {} requests "
                                           "outstanding{}: {}",
                                           e.index, e.identity, e.container, e.pid,
                                           e.admitted ? "admitted" : "before its first reply", e.outstanding,
                                           e.bigInFlight ? ", a 17 MiB reply in flight" : "", why));
    printGateContext(lines, from, end, e);
  }
  // Steps over the marker's own line, which belongs to no consumer.
  return end < lines.size() ? end + 1 : end;
}

}  // namespace soak
