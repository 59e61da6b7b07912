// The gate soak's tenant attacks.
#include "tests/soak/gate_tenant_attacks.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/kit/gate_rig.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/memory_cgroup.hpp"
#include "tests/kit/peer.hpp"
#include "tests/soak/gate_attacks.hpp"
#include "tests/soak/gate_verdicts.hpp"

namespace soak {
namespace {

constexpr const char* kOneReply = "every valid request gets exactly one reply";
constexpr const char* kRightWord = "every reply carries the word its tool's outcome demands";
constexpr const char* kPushAnswered = "every delivery on the internal leg is answered";

// The containers of the tenant attacks: no consumer's, so that nothing they make the gate
// do is taken for a consumer's end.
constexpr unsigned kBacklogHog = 800, kBacklogNeighbour = 801, kLineHog = 802, kReplyHoard = 803,
                   kReplyReader = 804, kFloodSteady = 805, kFloodFirst = 806, kBurst = 808, kHangup = 809,
                   kIdleHoarder = 810, kIdleNeighbourN = 811, kBudgetFirst = 820;
constexpr int kFloodContainers = 2;

// One connection's lines, written without blocking a piece at a time.
struct feed {
  feed(int f, int n, std::function<std::string(int)> l) : fd(f), lines(n), line(std::move(l)) {}
  int fd = -1;
  int lines = 0;
  std::function<std::string(int)> line;  // the i-th line
  int written = 0;                        // lines written whole
  std::string cur;
  std::size_t off = 0;
  bool closed = false;  // the gate closed the connection
  bool done() const { return closed || written == lines; }
};

// Writes the feeds round robin until each is done, the gate has taken nothing for `still`, or
// `until` passes; a later call goes on where this one stopped. True when every line went.
bool pipeline(std::vector<feed>& feeds, millis still, steadyClock::time_point until) {
  auto moved = steadyClock::now();
  for (;;) {
    bool all = true, progress = false;
    for (auto& f : feeds) {
      if (f.done()) continue;
      if (f.off == f.cur.size()) {
        f.cur = f.line(f.written);
        f.off = 0;
      }
      ssize_t n = ::send(f.fd, f.cur.data() + f.off, f.cur.size() - f.off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        progress = true;
        f.off += static_cast<std::size_t>(n);
        if (f.off == f.cur.size()) {
          ++f.written;
          f.cur.clear();
          f.off = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        f.closed = true;
      }
      all = all && f.done();
    }
    if (all) break;
    auto now = steadyClock::now();
    if (progress) moved = now;
    if (now - moved >= still || now >= until || gateDead) break;
    if (!progress) std::this_thread::sleep_for(1ms);
  }
  return std::all_of(feeds.begin(), feeds.end(), [](const feed& f) { return !f.closed && f.written == f.lines; });
}

std::size_t linesWritten(const std::vector<feed>& feeds) {
  std::size_t n = 0;
  for (auto& f : feeds) n += static_cast<std::size_t>(f.written);
  return n;
}

// A connection of the container whose stream the gate has admitted: its first get answered.
uniqueFd admittedStream(consumerFleet& fleet, benchContainer& c) {
  uniqueFd fd = fleet.connect(c);
  if (!fd) throw std::runtime_error(fmt::format("soak: {} cannot connect", c.identity));
  kit::writeAll(fd.get(), kit::requestLine("get", "admit", kit::stubFields("norecord out=7b7d")));
  auto r = kit::readLine(fd.get(), 15s);
  if (r.text != R"({"reply":"get","id":"admit","fields":{}})")
    throw std::runtime_error(fmt::format("soak: {} was not admitted: {}", c.identity, r.text.substr(0, 200)));
  return fd;
}

// A get whose fields carry `pad` and whose stub follows `directives`.
std::string paddedGet(const std::string& id, std::string_view directives, const std::string& pad) {
  return kit::requestLine("get", id, fmt::format(R"({{"stub":"{}","pad":"{}"}})", directives, pad));
}

// Reads `n` replies on the connection: each must come, and none may carry a failure.
void expectAnswered(int fd, int n, const std::string& who) {
  auto got = kit::repliesById(fd, static_cast<std::size_t>(n), 30s);
  for (auto& [id, line] : got)
    if (kit::hasMember(line, "failed"))
      tally.violate(kRightWord, fmt::format("{}: a run told to succeed got {}", who, line.substr(0, 200)));
  tally.add("gate: replies received", static_cast<long>(got.size()));
  if (got.size() < static_cast<std::size_t>(n))
    tally.violate(kNothingDropped, fmt::format("{}: {} of {} requests answered", who, got.size(), n));
}

// A get with a quick tool on an admitted stream: whether its reply came right, and how long it
// took. A wrong reply is a violation of `wrong` here; how long it may take is the caller's.
struct quickAnswer {
  bool right = false;
  long ms = 0;
};
quickAnswer quickGet(int fd, const std::string& id, const std::string& who, const char* wrong = kRightWord) {
  auto sent = steadyClock::now();
  kit::writeAll(fd, kit::requestLine("get", id, kit::stubFields("norecord out=7b7d")));
  auto r = kit::readLine(fd, 35s);
  quickAnswer a{r.text == fmt::format(R"({{"reply":"get","id":"{}","fields":{{}}}})", id),
                std::chrono::duration_cast<millis>(steadyClock::now() - sent).count()};
  tally.add("gate: replies received", r.status == kit::readStatus::line);
  if (!a.right) tally.violate(wrong, fmt::format("{} got {}", who, r.text.substr(0, 200)));
  return a;
}

// Gate lines from `from` on that contain every one of `words`.
std::size_t linesWith(const std::vector<std::string>& lines, std::size_t from,
                      std::initializer_list<std::string_view> words) {
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i)
    n += std::all_of(words.begin(), words.end(), [&](std::string_view w) { return lines[i].find(w) != std::string::npos; });
  return n;
}

// Lines that end or refuse a stream of the identity.
std::size_t endsOf(const std::vector<std::string>& lines, std::size_t from, const std::string& identity) {
  std::string tag = fmt::format("identity=\"{}\" ", identity);
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i)
    n += lines[i].starts_with(tag) &&
         (lines[i].find("ending the connection") != std::string::npos ||
          lines[i].find("dropping it") != std::string::npos || lines[i].find("refusing") != std::string::npos);
  return n;
}

long peakMib(pid_t pid) { return kit::peakResidentKib(pid) / 1024; }

// One container keeps a backlog of one-second runs pipelined on its streams; another's
// quick gets must each be answered within twice the tool's time meanwhile, and the first's own
// runs go on. One stream holds at most 64 requests, fewer than three rounds of the 24 workers,
// so the backlog is spread over the container's four streams (its whole bound of 256).
void backlogAttack(tenantRig& t) {
  constexpr auto kTool = 1000ms;
  benchContainer& hog = t.fleet.get(kBacklogHog);
  uniqueFd neighbour = admittedStream(t.fleet, t.fleet.get(kBacklogNeighbour));
  std::vector<uniqueFd> hogs;
  for (int k = 0; k < 4; ++k) {
    hogs.push_back(t.fleet.connect(hog));
    std::string burst;
    for (int i = 0; i < t.o.backlogLines; ++i)
      burst += kit::requestLine("get", fmt::format("a{}-{}", k, i), kit::stubFields("norecord sleep=1000"));
    if (!hogs.back() || !kit::writeAll(hogs.back().get(), burst))
      throw std::runtime_error("soak: the backlog's connection failed");
  }
  tally.add("attacks: one-second runs pipelined as a backlog", 4L * t.o.backlogLines);
  if (!kit::waitUntil([&] { return kit::factsOf(t.gatePid).children >= 24; }, 15s, 5ms))
    tally.meta("gate.tenant_backlog_note", "the backlog never kept 24 runs going");
  std::this_thread::sleep_for(kTool / 2);

  long worst = 0;
  for (int i = 0; i < t.o.backlogGets && !gateDead; ++i) {
    auto a = quickGet(neighbour.get(), fmt::format("b{}", i), "the backlog's neighbour");
    worst = std::max(worst, a.ms);
    if (a.right && a.ms >= 2 * kTool.count())
      tally.violate(kBacklog, fmt::format("the neighbour's get b{} was answered after {} ms behind a backlog of "
                                          "one-second runs", i, a.ms));
    std::this_thread::sleep_for(millis(uniform(100, 600)));
  }
  // The backlog's own runs went on meanwhile, and each was answered as its tool ended.
  std::size_t answered = 0;
  for (auto& fd : hogs) {
    kit::lineReader in(fd.get());
    while (auto line = in.next(20ms)) {
      ++answered;
      if (kit::hasMember(*line, "failed"))
        tally.violate(kRightWord, fmt::format("a run of the backlog got {}", line->substr(0, 200)));
    }
  }
  tally.add("gate: replies received", static_cast<long>(answered));
  if (answered < 24)
    tally.violate(kBacklog, fmt::format("the backlog's container had {} of its runs answered meanwhile", answered));
  tally.meta("gate.tenant_backlog", fmt::format("the neighbour's slowest of {} gets {} ms (tool {} ms); the backlog "
                                                "had {} runs answered meanwhile",
                                                t.o.backlogGets, worst, kTool.count(), answered));
  hogs.clear();  // hangs up on the rest of the backlog
}

// Several connections of one container pipeline gets with 4 MiB of fields while their tools
// are held: the gate reads no further than its bounds (the writers stall), its memory stays
// bounded, and once the tools go on every request is answered.
void bigLinesAttack(tenantRig& t) {
  benchContainer& c = t.fleet.get(kLineHog);
  const std::string pad(4 << 20, 'x');
  const std::string go = "tenant-lines-go";
  std::vector<uniqueFd> fds;
  std::vector<feed> feeds;
  for (int k = 0; k < t.o.linesConns; ++k) {
    fds.push_back(t.fleet.connect(c));
    feeds.emplace_back(fds.back().get(), t.o.linesEach,
                       [&, k](int i) { return paddedGet(fmt::format("l{}-{}", k, i), "norecord wait=" + go, pad); });
  }
  std::size_t from = t.gate.gateLines().size();
  kit::resetPeakResident(t.gatePid);
  pipeline(feeds, 1500ms, steadyClock::now() + 30s);
  std::size_t stalled = linesWritten(feeds);
  long peak = peakMib(t.gatePid);
  tally.add("attacks: 4 MiB request lines pipelined while their tools are held", static_cast<long>(stalled));
  tally.meta("gate.tenant_big_lines", fmt::format("{} of {} lines of 4 MiB taken before the tools went on; gate "
                                                  "peak resident {} MiB",
                                                  stalled, t.o.linesConns * t.o.linesEach, peak));
  if (t.memoryChecks && peak >= 512)
    tally.violate(kLinesMemory, fmt::format("{} lines of 4 MiB written, the tools held: gate peak resident {} MiB",
                                            stalled, peak));
  kit::release(go);
  if (!pipeline(feeds, 20s, steadyClock::now() + 90s))
    tally.violate(kNothingDropped, fmt::format("{} of {} lines of 4 MiB written once the tools went on",
                                               linesWritten(feeds), t.o.linesConns * t.o.linesEach));
  for (int k = 0; k < t.o.linesConns; ++k)
    expectAnswered(fds[static_cast<std::size_t>(k)].get(), feeds[static_cast<std::size_t>(k)].written,
                   fmt::format("4 MiB lines, connection {}", k));
  if (std::size_t ends = endsOf(t.gate.gateLines(), from, c.identity))
    tally.violate(kNothingDropped, fmt::format("{} streams of a container pipelining 4 MiB lines were ended", ends));
}

// One container asks for replies of 15 MB on many connections and reads none; another reads
// its own. The first's waiting replies stay within its budget, its streams past it end with the
// gate's line, and the reader gets its replies whole.
void unreadRepliesAttack(tenantRig& t) {
  constexpr std::size_t kBig = 15'000'000;
  benchContainer& hoard = t.fleet.get(kReplyHoard);
  uniqueFd reader = admittedStream(t.fleet, t.fleet.get(kReplyReader));
  std::size_t from = t.gate.gateLines().size();
  kit::resetPeakResident(t.gatePid);
  std::vector<uniqueFd> hoards;
  std::string asks;
  for (int i = 0; i < t.o.hoardEach; ++i)
    asks += kit::requestLine("get", fmt::format("h{}", i), kit::stubFields("norecord outfile=fifteen"));
  for (int k = 0; k < t.o.hoardConns; ++k) {
    hoards.push_back(t.fleet.connect(hoard));
    if (hoards.back()) kit::writeAll(hoards.back().get(), asks);
  }
  tally.add("attacks: 15 MB replies asked for and never read", static_cast<long>(t.o.hoardConns * t.o.hoardEach));
  std::string three;
  for (int i = 0; i < 3; ++i)
    three += kit::requestLine("get", fmt::format("r{}", i), kit::stubFields("norecord outfile=fifteen"));
  kit::writeAll(reader.get(), three);
  kit::lineReader replies(reader.get());
  const std::size_t whole = std::string_view(R"({"reply":"get","id":"r0","fields":""})").size() + kBig;
  for (int i = 0; i < 3; ++i) {
    auto line = replies.next(60s);
    tally.add("gate: replies received", line.has_value());
    if (!line)
      tally.violate(kOneReply, fmt::format("a reader beside a container hoarding replies had {} of 3", i));
    else if (line->size() != whole || kit::hasMember(*line, "failed"))
      tally.violate(kRightWord, fmt::format("a reader beside a container hoarding replies got {} ({} bytes)",
                                            line->substr(0, 120), line->size()));
    if (!line) break;
  }
  kit::restingFacts(t.gatePid, 60s);  // every run of the hoard has ended one way or another
  long peak = peakMib(t.gatePid);
  auto lines = t.gate.gateLines();
  std::size_t dropped = linesWith(lines, from, {fmt::format("identity=\"{}\" is not draining its connection, dropping it",
                                                           hoard.identity)});
  tally.meta("gate.tenant_unread_replies",
             fmt::format("{} connections asked for {} replies of 15 MB each and read none: {} ended as not "
                         "draining, gate peak resident {} MiB",
                         t.o.hoardConns, t.o.hoardEach, dropped, peak));
  if (t.memoryChecks && peak >= 1024)
    tally.violate(kRepliesMemory, fmt::format("gate peak resident {} MiB", peak));
  if (dropped == 0) tally.violate(kNotDraining, "no stream of the hoarding container was ended as not draining");
}

// Many containers at once, each with its four streams at their bound of outstanding runs
// (256) and lines that bring it near its 64 MiB of request bytes, all held: together more
// than the gate's 1 GiB. The gate stays bounded, a neighbour is served once the tools go on,
// and every request is answered, none dropped.
void atBudgetsAttack(tenantRig& t) {
  const std::string go = "tenant-budgets-go";
  const std::string pad(static_cast<std::size_t>(t.o.budgetPadKib) * 1024, 'p');
  uniqueFd neighbour =
      admittedStream(t.fleet, t.fleet.get(kBudgetFirst + static_cast<unsigned>(t.o.budgetContainers)));
  std::vector<uniqueFd> fds;
  std::vector<feed> feeds;
  for (int n = 0; n < t.o.budgetContainers; ++n) {
    benchContainer& c = t.fleet.get(kBudgetFirst + static_cast<unsigned>(n));
    for (int k = 0; k < 4; ++k) {
      fds.push_back(t.fleet.connect(c));
      feeds.emplace_back(fds.back().get(), t.o.budgetLines, [&, n, k](int i) {
        return paddedGet(fmt::format("d{}-{}-{}", n, k, i), "norecord wait=" + go, pad);
      });
    }
  }
  std::size_t from = t.gate.gateLines().size();
  kit::resetPeakResident(t.gatePid);
  pipeline(feeds, 1500ms, steadyClock::now() + 60s);
  std::size_t held = linesWritten(feeds);
  long peak = peakMib(t.gatePid);
  long offered = static_cast<long>(feeds.size()) * t.o.budgetLines * t.o.budgetPadKib / 1024;
  tally.add("attacks: containers held at their budgets at once", t.o.budgetContainers);
  tally.meta("gate.tenant_at_budgets", fmt::format("{} containers, 4 streams each, {} lines of {} KiB a stream ({} MiB "
                                                   "offered): {} lines taken while held, gate peak resident {} MiB",
                                                   t.o.budgetContainers, t.o.budgetLines, t.o.budgetPadKib, offered,
                                                   held, peak));
  // What the gate may hold of requests, 1 GiB, and room for the rest.
  if (t.memoryChecks && peak >= 1536)
    tally.violate(kAtBudgets, fmt::format("{} containers at their budgets: gate peak resident {} MiB",
                                          t.o.budgetContainers, peak));
  kit::release(go);
  auto a = quickGet(neighbour.get(), "n", "the neighbour of containers at their budgets");
  if (a.right && a.ms > 10'000)
    tally.violate(kAtBudgets, fmt::format("the neighbour of containers at their budgets was answered after {} ms", a.ms));
  if (!pipeline(feeds, 30s, steadyClock::now() + 180s))
    tally.violate(kNothingDropped, fmt::format("{} of {} lines written once the tools went on", linesWritten(feeds),
                                               feeds.size() * static_cast<std::size_t>(t.o.budgetLines)));
  for (std::size_t i = 0; i < feeds.size(); ++i)
    expectAnswered(feeds[i].fd, feeds[i].written, fmt::format("a container at its budgets, stream {}", i));
  if (std::size_t ends = endsOf(t.gate.gateLines(), from, t.fleet.get(kBudgetFirst).identity))
    tally.violate(kNothingDropped, fmt::format("{} streams of containers at their budgets were ended", ends));
}

// Containers whose engine answers slowly re-connect whatever the gate closes, under a low
// descriptor limit. A stream admitted before is answered by its tools all along, without an
// error, and every push a root tool makes meanwhile is answered.
void reconnectFloodAttack(tenantRig& t) {
  benchContainer& steady = t.fleet.get(kFloodSteady);
  uniqueFd fd = admittedStream(t.fleet, steady);
  std::vector<benchContainer*> flooders;
  for (int i = 0; i < kFloodContainers; ++i) {
    flooders.push_back(&t.fleet.get(kFloodFirst + static_cast<unsigned>(i)));
    t.engine.setDelay(flooders.back()->id, 150ms);
  }
  std::size_t from = t.gate.gateLines().size();
  rlimit low{static_cast<rlim_t>(t.o.floodFdLimit), static_cast<rlim_t>(t.o.fdLimit)};
  if (::prlimit(t.gatePid, RLIMIT_NOFILE, &low, nullptr) != 0)
    throw std::runtime_error(std::string("soak: prlimit on the gate: ") + std::strerror(errno));
  std::atomic<bool> stop{false};
  std::atomic<long> connects{0};
  std::vector<std::thread> flood;
  for (auto* c : flooders)
    flood.emplace_back([&, c] {
      std::vector<uniqueFd> held;
      while (!stop && !gateDead) {
        while (held.size() < 700 && !stop) {
          uniqueFd f = t.fleet.connect(*c);
          if (!f) break;
          held.push_back(std::move(f));
          ++connects;
        }
        // The ones the gate closed make room for new ones.
        std::vector<pollfd> p;
        for (auto& h : held) p.push_back({h.get(), POLLIN, 0});
        ::poll(p.data(), p.size(), 20);
        std::vector<uniqueFd> kept;
        for (std::size_t i = 0; i < held.size(); ++i)
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) kept.push_back(std::move(held[i]));
        held = std::move(kept);
      }
    });

  kit::lineReader in(fd.get());
  const std::string reserveLine = "gate socket: refusing a connection: the last ";
  int round = 0, errors = 0, pushes = 0;
  bool reached = false;
  for (; round < 20 && !gateDead && (round < t.o.floodRounds || !reached); ++round) {
    std::this_thread::sleep_for(300ms);
    reached = reached || linesWith(t.gate.gateLines(), from, {reserveLine}) > 0;
    std::string burst;
    for (int i = 0; i < 12; ++i)
      burst += kit::requestLine("get", fmt::format("s{}-{}", round, i), kit::stubFields("norecord out=7b7d"));
    kit::writeAll(fd.get(), burst);
    uniqueFd leg = kit::connectUnix(std::string(kit::kInternalSocket));
    std::string answer = "cannot connect";
    if (leg && kit::writeAll(leg.get(), fmt::format(R"({{"deliver":"{}","payload":{{"round":{}}}}})", steady.identity,
                                                    round) + "\n"))
      answer = kit::readLine(leg.get(), 20s).text;
    ++pushes;
    if (!answer.starts_with(R"({"written":)"))
      tally.violate(kPushAnswered, fmt::format("a push during a reconnecting flood got {}", answer.substr(0, 120)));
    std::size_t want = 12 + (answer == R"({"written":1})" ? 1 : 0);
    for (std::size_t got = 0; got < want; ++got) {
      auto line = in.next(35s);
      if (!line) {
        tally.violate(kFloodNoError, fmt::format("round {}: the admitted stream had {} of {} lines", round, got, want));
        break;
      }
      if (line->starts_with(R"({"request":)")) continue;
      tally.add("gate: replies received");
      if (kit::hasMember(*line, "failed") || !kit::hasMember(*line, "fields")) {
        ++errors;
        tally.violate(kFloodNoError, fmt::format("round {}: {}", round, line->substr(0, 200)));
      }
    }
  }
  stop = true;
  for (auto& th : flood) th.join();
  rlimit back{static_cast<rlim_t>(t.o.fdLimit), static_cast<rlim_t>(t.o.fdLimit)};
  ::prlimit(t.gatePid, RLIMIT_NOFILE, &back, nullptr);
  for (auto* c : flooders) t.engine.setDelay(c->id, 0ms);
  tally.add("attacks: connections of the reconnecting flood", connects);
  tally.meta("gate.tenant_reconnect_flood",
             fmt::format("descriptor limit {}: {} connections over {} rounds, the reserve {}; {} pushes, {} error "
                         "replies on the admitted stream",
                         t.o.floodFdLimit, connects.load(), round, reached ? "reached" : "never reached", pushes, errors));
}

// More connections at once than the gate attests at once, against a slow engine: the
// attestations under way stay within their bound, and every connection is served or ended by
// a line that names its peer.
void attestBurstAttack(tenantRig& t) {
  benchContainer& c = t.fleet.get(kBurst);
  t.engine.setDelay(c.id, 300ms);
  t.engine.resetPeak(c.id);
  std::vector<std::unique_ptr<kit::peerProcess>> peers;
  for (int i = 0; i < t.o.burstPeers; ++i) peers.push_back(std::make_unique<kit::peerProcess>(kit::inCgroupOf(*c.peer)));
  const int each = t.o.burst / t.o.burstPeers;
  std::vector<std::vector<uniqueFd>> fds(peers.size());
  std::vector<std::thread> ts;
  std::size_t from = t.gate.gateLines().size();
  for (std::size_t p = 0; p < peers.size(); ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) fds[p].push_back(peers[p]->connect(t.fleet.socket()));
    });
  for (auto& th : ts) th.join();
  for (auto& v : fds)
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i]) kit::writeAll(v[i].get(), kit::requestLine("get", fmt::format("f{}", i), kit::stubFields("norecord out=7b7d")));
  tally.add("attacks: connections of an attestation burst", static_cast<long>(peers.size()) * each);
  int served = 0, refused = 0;
  std::map<pid_t, int> closedBy;
  for (std::size_t p = 0; p < peers.size(); ++p)
    for (std::size_t i = 0; i < fds[p].size(); ++i) {
      if (!fds[p][i]) {
        tally.violate(kBurstServed, fmt::format("a connect of the burst failed: {}", std::strerror(errno)));
        continue;
      }
      kit::lineReader in(fds[p][i].get());
      auto line = in.next(45s);
      if (line && *line == fmt::format(R"({{"reply":"get","id":"f{}","fields":{{}}}})", i)) {
        ++served;
        tally.add("gate: replies received");
      } else if (!line && in.closed()) {
        ++refused;
        ++closedBy[peers[p]->pid()];
      } else {
        tally.violate(kBurstServed, fmt::format("a connection of the burst got {}",
                                                line ? line->substr(0, 200) : std::string("nothing in 45 s")));
      }
    }
  std::vector<std::string> lines;
  std::size_t end = syncGateLog(t.gate, from, lines);
  lines.resize(std::min(end, lines.size()));
  for (auto& [pid, n] : closedBy) {
    std::size_t named = 0;
    for (std::size_t i = from; i < lines.size(); ++i) named += pidNamed(lines[i]) == pid;
    if (named < static_cast<std::size_t>(n))
      tally.violate(kBurstServed, fmt::format("{} connections of peer pid {} were closed unanswered, {} gate lines "
                                              "name it",
                                              n, pid, named));
  }
  int peak = t.engine.peakInFlight(c.id);
  std::size_t waits = linesWith(lines, from, {"waiting before the next accept: 64 connections are being attested"});
  tally.meta("gate.tenant_attest_burst",
             fmt::format("{} connections at once from {} peers, engine answering in 300 ms: {} served, {} refused "
                         "by a line, at most {} inspections under way, {} lines of the gate waiting at the bound",
                         peers.size() * static_cast<std::size_t>(each), peers.size(), served, refused, peak, waits));
  if (peak > 64) tally.violate(kAttestBound, fmt::format("{} inspections of the engine under way at once", peak));
  t.engine.setDelay(c.id, 0ms);
}

// A consumer pipelines past its bound of 64 and hangs up, again and again. The gate gives
// back all it held: its descriptors, threads and children, and the container's requests and
// bytes, so that the container's own bounds are whole again afterwards.
void hangupAttack(tenantRig& t) {
  benchContainer& c = t.fleet.get(kHangup);
  // Keeps the container's share in the gate from one hang-up to the next.
  uniqueFd anchor = admittedStream(t.fleet, c);
  const std::string pad(256 * 1024, 'g');
  for (int round = 0; round < t.o.hangupRounds && !gateDead; ++round) {
    uniqueFd fd = t.fleet.connect(c);
    std::vector<feed> feeds;
    feeds.emplace_back(fd.get(), 100,
                       [&, round](int i) { return paddedGet(fmt::format("g{}-{}", round, i), "norecord sleep=200", pad); });
    pipeline(feeds, 300ms, steadyClock::now() + 10s);
    tally.add("attacks: consumers that pipeline past the bound and hang up");
  }
  kit::processFacts want = t.base;
  ++want.fds;  // the anchor
  auto f = kit::waitForFacts(t.gatePid, want, 30s);
  if (!(f == want))
    tally.violate(kHangupReturns, fmt::format("after the hang-ups {}, where the baseline and the one connection "
                                              "left open make {}", kit::describe(f), kit::describe(want)));
  // Three streams of 64 held requests with 300 KiB each: within the container's 256 requests
  // and 64 MiB only when the hang-ups gave back every slot and byte.
  const std::string go = "tenant-hangup-go";
  const std::string check(300 * 1024, 'h');
  std::size_t from = t.gate.gateLines().size();
  std::vector<uniqueFd> fds;
  std::vector<feed> feeds;
  for (int k = 0; k < 3; ++k) {
    fds.push_back(t.fleet.connect(c));
    feeds.emplace_back(fds.back().get(), 64,
                       [&, k](int i) { return paddedGet(fmt::format("c{}-{}", k, i), "norecord wait=" + go, check); });
  }
  bool all = pipeline(feeds, 3s, steadyClock::now() + 20s);
  std::vector<std::string> lines;
  syncGateLog(t.gate, from, lines);
  std::size_t paused = linesWith(lines, from, {fmt::format("identity=\"{}\" pausing the reading of requests", c.identity),
                                               std::string(c.id.substr(0, 12))});
  if (!all || paused)
    tally.violate(kHangupReturns, fmt::format("after {} hang-ups the container's bounds held {} of 192 requests "
                                              "within them ({} lines pausing on the container)",
                                              t.o.hangupRounds, linesWritten(feeds), paused));
  kit::release(go);
  pipeline(feeds, 20s, steadyClock::now() + 60s);
  for (std::size_t k = 0; k < feeds.size(); ++k)
    expectAnswered(feeds[k].fd, feeds[k].written, fmt::format("after the hang-ups, stream {}", k));
}

// One container holds 1,000 connections open and idle; another is served meanwhile, and the
// idle ones, within the container's limit, are kept.
void idleConnectionsAttack(tenantRig& t) {
  benchContainer& c = t.fleet.get(kIdleHoarder);
  std::vector<uniqueFd> idle;
  for (int i = 0; i < t.o.idleConns && !gateDead; ++i) {
    uniqueFd fd = t.fleet.connect(c);
    if (fd) idle.push_back(std::move(fd));
  }
  tally.add("attacks: idle connections held by one container", static_cast<long>(idle.size()));
  kit::waitUntil([&] { return t.engine.calls(c.id) >= static_cast<long>(idle.size()); }, 60s, 50ms);
  uniqueFd fd = admittedStream(t.fleet, t.fleet.get(kIdleNeighbourN));
  for (int i = 0; i < 5; ++i) quickGet(fd.get(), fmt::format("n{}", i), "the neighbour of idle connections", kIdleNeighbour);
  std::size_t open = stillOpen(idle);
  tally.meta("gate.tenant_idle", fmt::format("{} idle connections of one container, {} still open after the "
                                             "neighbour's gets", idle.size(), open));
  if (open != idle.size())
    tally.violate(kIdleNeighbour, fmt::format("the gate closed {} of {} idle connections within the container's "
                                              "limit", idle.size() - open, idle.size()));
}


}  // namespace

std::size_t tenantAttacks(tenantRig& t, std::size_t logFrom) {
  for (auto [n, identity] : std::initializer_list<std::pair<unsigned, const char*>>{
           {kBacklogHog, "backlog"}, {kBacklogNeighbour, "backlog-neighbour"}, {kLineHog, "big-lines"},
           {kReplyHoard, "hoard"}, {kReplyReader, "reader"}, {kFloodSteady, "steady"}, {kBurst, "burst"},
           {kHangup, "hangup"}, {kIdleHoarder, "idle"}, {kIdleNeighbourN, "idle-neighbour"}})
    t.fleet.add(n, fmt::format("tenant-{}", identity), engineMode::ok, true);
  for (int i = 0; i < kFloodContainers; ++i)
    t.fleet.add(kFloodFirst + static_cast<unsigned>(i), "tenant-flood", engineMode::ok, true);
  for (int i = 0; i <= t.o.budgetContainers; ++i)
    t.fleet.add(kBudgetFirst + static_cast<unsigned>(i),
                i < t.o.budgetContainers ? "tenant-budget" : "tenant-budget-neighbour", engineMode::ok, true);
  struct attack {
    const char* skip;
    void (*run)(tenantRig&);
  };
  for (attack a : {attack{"backlog", backlogAttack}, attack{"big-lines", bigLinesAttack},
                   attack{"unread-replies", unreadRepliesAttack}, attack{"at-budgets", atBudgetsAttack},
                   attack{"reconnect-flood", reconnectFloodAttack}, attack{"attest-burst", attestBurstAttack},
                   attack{"hangup", hangupAttack}, attack{"idle", idleConnectionsAttack}}) {
    if (gateDead) break;
    if (!t.o.runs(a.skip)) continue;
    auto a0 = steadyClock::now();
    try {
      a.run(t);
    } catch (const std::exception& e) {
      tally.violate("the soak ran to its end", fmt::format("tenant attack {}: {}", a.skip, e.what()));
    }
    kit::restingFacts(t.gatePid, 60s);
    tally.meta(fmt::format("gate.tenant_seconds_{}", a.skip), fmt::format("{:.1f}", secondsSince(a0)));
  }
  std::vector<std::string> lines;
  std::size_t end = syncGateLog(t.gate, logFrom, lines);
  if (!gateDead) {
    auto f = kit::waitForFacts(t.gatePid, t.base, 50s);
    tally.meta("gate.after_tenants", fmt::format("{}, {} KiB resident", kit::describe(f), rssKiB(t.gatePid)));
    if (!(f == t.base))
      tally.violate(kTenantsRest, fmt::format("{}, baseline {}\n{}", kit::describe(f), kit::describe(t.base),
                                              kit::describeChildren(t.gatePid)));
  }
  return end < lines.size() ? end + 1 : end;
}

}  // namespace soak
