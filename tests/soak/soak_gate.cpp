// The gate under everything at once: hundreds of consumers over many containers and
// identities, misbehaving peers, connection and descriptor floods, forged container cgroups,
// hostile tool outcomes, a chaotic engine and a high rate of pushed deliveries, in waves.
// After each wave the gate must be back where it started. Then, once, tenants against each
// other: one container (or a few) at or past each per-container and gate-wide bound while a
// neighbour must still be served. Run inside tests/kit/bin/nsrun:
//   soak_gate --duration S --out DIR [--consumers N] [--smoke]
// Exit status 0 only when every invariant held.
//
// This file is the driver; the parts it drives are the engine stand-in (gate_engine), the
// consumers (gate_consumers), the attackers of the waves (gate_attacks), the tenant attacks
// (gate_tenant_attacks) and the verdicts on the streams the gate ended (gate_verdicts).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/kit/gate_process.hpp"
#include "tests/kit/gate_rig.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"
#include "tests/kit/memory_cgroup.hpp"
#include "tests/soak/gate_attacks.hpp"
#include "tests/soak/gate_consumers.hpp"
#include "tests/soak/gate_engine.hpp"
#include "tests/soak/gate_shared.hpp"
#include "tests/soak/gate_tenant_attacks.hpp"
#include "tests/soak/gate_verdicts.hpp"
#include "tests/soak/soak_main.hpp"
#include "tests/soak/soak_tally.hpp"

namespace soak {
namespace {

// The containers of the run by the part each plays: containers 1..N serve the consumers, the
// rest are attackers of one kind each.
struct cast {
  std::vector<std::string> identities;
  std::map<std::string, std::atomic<long>> seqs;  // the last delivery pushed to each identity
  std::vector<benchContainer*> misbehavers, fdFlooders, chaos;
  benchContainer* connFlood = nullptr;
  benchContainer* memory = nullptr;
  // The container whose cgroup the forged peers name: no consumer's, so the lines about them
  // that name no pid account for no consumer's end.
  benchContainer* forgedVictim = nullptr;
  unsigned nextFresh = 700;
};

// What the steps of the run share.
struct gateSoak {
  const soakOptions& o;
  steadyClock::time_point t0;
  bool sanitized;
  chaosEngine& engine;
  kit::gateProcess& gate;
  pid_t gatePid;
  consumerFleet& fleet;
  cast& roles;
  resourceSampler& sampler;
  sampleFacts base;
  std::size_t logFrom = 0;  // the first gate line of the stretch not judged yet
  double p99Unloaded = 0;
  std::vector<double> loaded;
  std::vector<double> directUnloaded, directLoaded;  // the tool run by the soak itself
  long rssAfterFirst = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The probes' tool run by the soak itself, one after another, beside the probes through the
// gate: what the load costs a run on this host with no gate in between. On a quiet machine the
// load alone (its consumers, the tools it runs) slows every run; only what the gate adds on top
// of that is the gate's.
class directProbe {
 public:
  directProbe() : thread_([this] { loop(); }) {}
  ~directProbe() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> take() {
    std::lock_guard l(m_);
    return std::exchange(runs_, {});
  }

 private:
  void loop() {
    kit::runOptions o;
    o.timeout = 30s;
    o.input = kit::stubFields("norecord out=7b7d");
    while (!stop_) {
      auto t = steadyClock::now();
      kit::runOutcome r = kit::run({std::string(kit::kResolveTool), "--probe"}, o);
      double ms = std::chrono::duration<double, std::milli>(steadyClock::now() - t).count();
      if (r.ok()) {
        std::lock_guard l(m_);
        runs_.push_back(ms);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::mutex m_;
  std::vector<double> runs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void raiseOwnDescriptorLimit() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
}

void registerInvariants() {
  for (auto name : {"the gate never exits", "no forged peer is ever served",
                    "every valid request gets exactly one reply",
                    "every reply carries the word its tool's outcome demands",
                    "a stream never receives a line that is not its own",
                    "every pushed line reaches every live, draining stream of its identity",
                    "one producer's pushed lines arrive in increasing id order", "every delivery on the internal leg is answered",
                    kNeverEnded,
                    "a line that is not a valid request gets no reply",
                    "one container holds at most 1,024 connections",
                    "buffered unfinished input stays within the per-container budget",
                    "healthy consumers' p99 latency within 2x of the unloaded run",
                    "after each wave descriptors, threads, children and memory return to baseline",
                    "a new container is served after each wave", kBacklog, kNothingDropped, kLinesMemory,
                    kRepliesMemory, kNotDraining, kAtBudgets, kFloodNoError, kAttestBound, kBurstServed,
                    kHangupReturns, kIdleNeighbour, kTenantsRest})
    tally.invariant(name);
}

// Notes what kind of build and run this is; true on a sanitizer build.
bool noteBuild(const soakOptions& o) {
  // A sanitizer's quarantine keeps freed memory resident: the memory checks mean nothing then.
  std::string gateImage = kit::readFile(kit::gateBinary());
  const bool sanitized = gateImage.find("__asan_init") != std::string::npos ||
                         gateImage.find("__tsan_init") != std::string::npos;
  gateImage.clear();
  tally.meta("gate.memory_checks", sanitized ? "not made: sanitizer build" : "made");
  bigOutputs = o.runs("big-output");
  std::string skipped;
  for (auto& k : o.skip) skipped += (skipped.empty() ? "" : ",") + k;
  tally.meta("gate.skipped_attacks", skipped.empty() ? "none" : skipped);
  return sanitized;
}

void installTools() {
  kit::installStubTools();
  // 17 MiB of valid JSON for the runs that print too much, 256 KiB for stalled consumers.
  auto jsonString = [](std::size_t n, char c) {
    std::string s(n + 2, c);
    s.front() = s.back() = '"';
    return s;
  };
  kit::replaceFile(kit::stubRecordDir() + "/big", jsonString(17 * 1024 * 1024, 'x'));
  kit::replaceFile(kit::stubRecordDir() + "/quarter", jsonString(256 * 1024, 'q'));
  kit::replaceFile(kit::stubRecordDir() + "/fifteen", jsonString(15'000'000, 'f'));
}

// The gate, activated, at the run's descriptor limit.
kit::gateProcess startGate(const soakOptions& o) {
  kit::gateProcess gate = kit::gateProcess::activated();
  gate.activate();
  rlimit gateLimit{static_cast<rlim_t>(o.fdLimit), static_cast<rlim_t>(o.fdLimit)};
  if (::prlimit(gate.pid(), RLIMIT_NOFILE, &gateLimit, nullptr) != 0)
    throw std::runtime_error(std::string("soak: prlimit on the gate: ") + std::strerror(errno));
  return gate;
}

// A gate that grows past what it may hold is killed at once, and the soak says so, instead
// of growing for minutes. Not on a sanitizer build, whose shadow memory is a multiple.
std::unique_ptr<kit::memoryCgroup> confineGate(pid_t gatePid, bool sanitized) {
  std::unique_ptr<kit::memoryCgroup> confined;
  if (!sanitized) {
    confined = std::make_unique<kit::memoryCgroup>(std::size_t{3} << 30);
    if (!confined->usable() || !confined->add(gatePid)) confined.reset();
  }
  tally.meta("gate.memory_cgroup", confined ? "3 GiB" : "none");
  return confined;
}

void noteLoad(const soakOptions& o) {
  tally.meta("gate.fd_limit", std::to_string(o.fdLimit));
  tally.meta("gate.consumers", std::to_string(o.consumers));
  tally.meta("gate.containers", std::to_string(o.containers));
  tally.meta("gate.identities", std::to_string(o.identities));
  tally.meta("gate.wave_seconds", std::to_string(o.waveSeconds));
}

void castContainers(consumerFleet& fleet, const soakOptions& o, cast& c) {
  for (int i = 0; i < o.identities; ++i) c.identities.push_back(fmt::format("app-{}", i));
  for (auto& id : c.identities) c.seqs[id] = 0;
  for (int i = 1; i <= o.containers; ++i) fleet.add(i, c.identities[i % c.identities.size()]);
  for (int i = 0; i < o.probes; ++i) fleet.add(500 + i, "probe");
  c.misbehavers = {&fleet.add(601, "attacker-1"), &fleet.add(602, "attacker-2"), &fleet.add(603, "attacker-3")};
  c.connFlood = &fleet.add(610, "flood", engineMode::ok, true);
  int fdFloodContainers = o.fdLimit / 1000 + 1;
  for (int i = 0; i < fdFloodContainers; ++i) c.fdFlooders.push_back(&fleet.add(620 + i, "fdflood", engineMode::ok, true));
  c.memory = &fleet.add(640, "hoarder", engineMode::ok, true);
  c.chaos = {&fleet.add(650, "chaos-error", engineMode::error), &fleet.add(651, "chaos-garbage", engineMode::garbage),
             &fleet.add(652, "chaos-stall", engineMode::stall)};
  c.forgedVictim = &fleet.add(660, "victim");
}

// Enough concurrent runs to start whatever the gate starts lazily, then the baseline.
sampleFacts warmUp(gateSoak& s) {
  s.sampler.phase("warm-up");
  {
    benchContainer& w = s.fleet.get(1);
    uniqueFd fd = s.fleet.connect(w);
    for (int i = 0; i < 30; ++i)
      kit::writeAll(fd.get(), kit::requestLine("get", fmt::format("w{}", i), kit::stubFields("norecord sleep=200")));
    auto got = kit::repliesById(fd.get(), 30, 20s);
    if (got.size() != 30) throw std::runtime_error(fmt::format("soak: warm-up got {} of 30 replies", got.size()));
  }
  sampleFacts base{kit::restingFacts(s.gatePid, 20s), 0};
  base.rss = rssKiB(s.gatePid);
  tally.meta("gate.baseline", fmt::format("{}, {} KiB resident", kit::describe(base.p), base.rss));
  return base;
}

// The probes alone: the reference of the loaded latency.
void unloadedRun(gateSoak& s) {
  s.sampler.phase("unloaded");
  {
    consumerLoop probes(s.fleet, s.o);
    for (int i = 0; i < s.o.probes; ++i) probes.addConsumer(s.fleet.get(500 + i), consumerRole::probe, 9000 + i);
    directProbe direct;
    probes.start();
    std::this_thread::sleep_for(std::chrono::seconds(s.o.unloadedSeconds));
    probes.stop();
    s.directUnloaded = direct.take();
    s.logFrom = judgeGateEnds(s.gate, s.logFrom, {false, s.engine.dropped()});
  }
  checkDeliveries();
  auto unloaded = takeLatencies();
  s.p99Unloaded = percentile(unloaded, 0.99);
  tally.meta("gate.latency_unloaded", fmt::format("p50 {:.2f} ms, p99 {:.2f} ms over {} gets",
                                                  percentile(unloaded, 0.5), s.p99Unloaded, unloaded.size()));
}

// Whether another wave, its quiet time and the tenant attacks fit before the deadline.
bool timeForAnotherWave(const gateSoak& s) {
  auto deadline = s.t0 + std::chrono::seconds(s.o.duration);
  return steadyClock::now() + std::chrono::seconds(s.o.waveSeconds + 20 + s.o.tenantSeconds) < deadline;
}

// Loops of load and churning consumers over the consumers' containers, and one of the probes.
std::vector<std::unique_ptr<consumerLoop>> startConsumers(gateSoak& s) {
  std::vector<std::unique_ptr<consumerLoop>> loops;
  int perLoop = 50;
  for (int i = 0; i < s.o.consumers; ++i) {
    if (i % perLoop == 0) loops.push_back(std::make_unique<consumerLoop>(s.fleet, s.o));
    loops.back()->addConsumer(s.fleet.get(1 + i % s.o.containers), i % 10 == 9 ? consumerRole::churn : consumerRole::load, i);
  }
  loops.push_back(std::make_unique<consumerLoop>(s.fleet, s.o));
  for (int i = 0; i < s.o.probes; ++i) loops.back()->addConsumer(s.fleet.get(500 + i), consumerRole::probe, 9000 + i);
  for (auto& l : loops) l->start();
  return loops;
}

// The attackers that go on for the whole wave, until `stop`: misbehaving and forged peers, the
// pushers, and containers whose engine answers go wrong.
std::vector<std::thread> startAttackers(gateSoak& s, std::atomic<bool>& stop) {
  std::vector<std::thread> attackers;
  gateSoak* soak = &s;
  std::atomic<bool>* until = &stop;
  attackers.emplace_back([soak, until] { misbehave(soak->fleet, soak->roles.misbehavers, *until); });
  if (s.o.runs("forged"))
    attackers.emplace_back([soak, until] { forgers(soak->fleet.socket(), soak->roles.forgedVictim->id, *until); });
  for (int i = 0; i < s.o.pushers; ++i)
    attackers.emplace_back([soak, until, i] {
      pusher(i, soak->roles.identities, soak->o.pushRate / soak->o.pushers, *until, soak->roles.seqs);
    });
  attackers.emplace_back([soak, until] { brokenEngines(soak->fleet, soak->roles.chaos, *until); });
  return attackers;
}

// The load and the attackers that go on all wave, and the floods in turn at their times.
void runWave(gateSoak& s, int wave) {
  auto w0 = steadyClock::now();
  auto at = [&](double f) { return w0 + millis(static_cast<long>(s.o.waveSeconds * 1000 * f)); };
  s.sampler.phase(fmt::format("wave {}", wave));
  std::atomic<bool> stop{false};
  longRunsAllowed = true;
  stretchFacts facts;
  long dropsBefore = s.engine.dropped();
  auto loops = startConsumers(s);
  auto attackers = startAttackers(s, stop);
  directProbe direct;
  waveRig w{s.fleet, s.engine, s.gatePid, s.o, s.sampler, s.base.rss, s.sanitized, wave};

  std::this_thread::sleep_until(at(0.10));
  longRunsAllowed = false;  // a run that hangs must end within the wave's quiet time
  if (!gateDead && s.o.runs("conn-flood")) {
    connectionFlood(w, *s.roles.connFlood, stop);
    std::this_thread::sleep_until(at(0.25));
  }
  if (!gateDead && s.o.runs("memory")) {
    unfinishedLines(w, *s.roles.memory);
    std::this_thread::sleep_until(at(0.45));
  }
  if (!gateDead && s.o.runs("fd-flood")) descriptorFlood(w, s.roles.fdFlooders, facts);

  std::this_thread::sleep_until(at(1.0));
  auto directRuns = direct.take();
  s.directLoaded.insert(s.directLoaded.end(), directRuns.begin(), directRuns.end());
  stop = true;
  for (auto& t : attackers) t.join();
  std::this_thread::sleep_for(1s);  // the last pushed lines drain
  for (auto& l : loops) l->stop();
  facts.engineDrops = s.engine.dropped() - dropsBefore;
  s.logFrom = judgeGateEnds(s.gate, s.logFrom, facts);
  loops.clear();  // reaps the connections' processes: their pids are free again
  auto lat = takeLatencies();
  s.loaded.insert(s.loaded.end(), lat.begin(), lat.end());
  checkDeliveries();
}

// Runs still going (the ones that hang end at the 30 s limit) must finish and the gate must be
// back at its baseline; then a container never seen before is served.
void quietTime(gateSoak& s, int wave) {
  s.sampler.phase(fmt::format("quiet {}", wave));
  if (gateDead) return;
  auto f = kit::waitForFacts(s.gatePid, s.base.p, 50s);
  long rss = rssKiB(s.gatePid);
  tally.meta(fmt::format("gate.after_wave_{}", wave), fmt::format("{}, {} KiB resident", kit::describe(f), rss));
  // The allocator keeps some of what the attacks made the gate hold (the input budget, tool
  // output): the first wave may leave that much, and later waves must not add to it.
  long allowed = wave == 1 ? s.base.rss + 128 * 1024 : s.rssAfterFirst + 32 * 1024;
  if (wave == 1) s.rssAfterFirst = rss;
  if (!(f == s.base.p) || (rss > allowed && !s.sanitized))
    tally.violate("after each wave descriptors, threads, children and memory return to baseline",
                  fmt::format("wave {}: {} and {} KiB resident (allowed {} KiB), baseline {} and {} KiB\n{}", wave,
                              kit::describe(f), rss, allowed, kit::describe(s.base.p), s.base.rss,
                              kit::describeChildren(s.gatePid)));
  benchContainer& fresh = s.fleet.add(s.roles.nextFresh++, s.roles.identities[0]);
  uniqueFd fd = s.fleet.connect(fresh);
  std::string line = fd ? (kit::writeAll(fd.get(), kit::requestLine("get", "fresh", kit::stubFields("norecord out=7b7d"))),
                           kit::readLine(fd.get(), 15s).text)
                        : std::string("cannot connect");
  if (line != R"({"reply":"get","id":"fresh","fields":{}})")
    tally.violate("a new container is served after each wave", fmt::format("wave {}: {}", wave, line));
}

void tenantPhase(gateSoak& s) {
  s.sampler.phase("tenants");
  tenantRig tenants{s.fleet, s.engine, s.gate, s.gatePid, s.o, s.base.p, !s.sanitized};
  s.logFrom = tenantAttacks(tenants, s.logFrom);
}

// The loaded latency against the unloaded, the figures of the run, and the gate's log.
void summarize(gateSoak& s, const kit::memoryCgroup* confined) {
  double p99Loaded = percentile(s.loaded, 0.99);
  // The host's own slowdown under the load, from the direct runs: the gate is judged on what it
  // adds to it, never on less than the plain ratio of 2.
  double directBefore = percentile(s.directUnloaded, 0.99), directDuring = percentile(s.directLoaded, 0.99);
  double hostSlowdown = directBefore > 0 ? std::max(1.0, directDuring / directBefore) : 1.0;
  double ratio = s.p99Unloaded > 0 ? p99Loaded / s.p99Unloaded / hostSlowdown : 0;
  tally.meta("gate.latency_direct", fmt::format("the tool run directly: p99 {:.2f} ms alone, {:.2f} ms under the load "
                                                "over {} runs; host slowdown {:.2f}",
                                                directBefore, directDuring, s.directLoaded.size(), hostSlowdown));
  tally.meta("gate.latency_loaded", fmt::format("p50 {:.2f} ms, p99 {:.2f} ms over {} gets; p99 ratio {:.2f} "
                                                "beyond the host's slowdown",
                                                percentile(s.loaded, 0.5), p99Loaded, s.loaded.size(), ratio));
  if (ratio > 2.0) {
    if (s.o.enforceLatency)
      tally.violate("healthy consumers' p99 latency within 2x of the unloaded run",
                    fmt::format("p99 {:.2f} ms loaded against {:.2f} ms unloaded, the host's own slowdown {:.2f}",
                                p99Loaded, s.p99Unloaded, hostSlowdown));
    else
      tally.meta("gate.latency_note", "ratio above 2 (not enforced in this run)");
  }
  if (confined) tally.meta("gate.oom_kills", std::to_string(confined->oomKills()));
  tally.meta("gate.log_lines", std::to_string(s.gate.gateLines().size()));
  tally.meta("gate.duration_seconds", fmt::format("{:.0f}", secondsSince(s.t0)));
  std::ofstream log(s.o.out + "/gate.log");
  log << s.gate.stderrText();
}

int run(const soakOptions& o) {
  auto t0 = steadyClock::now();
  raiseOwnDescriptorLimit();
  registerInvariants();
  const bool sanitized = noteBuild(o);
  installTools();
  chaosEngine engine;
  kit::gateProcess gate = startGate(o);
  gateUnderTest = &gate;
  std::unique_ptr<kit::memoryCgroup> confined = confineGate(gate.pid(), sanitized);
  noteLoad(o);
  consumerFleet fleet(engine, gate.socketPath());
  cast roles;
  castContainers(fleet, o, roles);
  resourceSampler sampler(gate.pid(), o.out + "/gate-samples.tsv", t0);
  gateSoak s{o, t0, sanitized, engine, gate, gate.pid(), fleet, roles, sampler, {}, 0, 0, {}, {}, {}, 0};

  s.base = warmUp(s);
  unloadedRun(s);
  for (int wave = 1; !gateDead && (wave == 1 || timeForAnotherWave(s)); ++wave) {
    runWave(s, wave);
    quietTime(s, wave);
    tally.add("gate: waves");
  }
  if (!gateDead) tenantPhase(s);
  summarize(s, confined.get());
  gateUnderTest = nullptr;
  return 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  soak::soakOptions o;
  auto own = [&](const std::string& a, const std::function<std::string()>& next) {
    if (a == "--consumers") {
      o.consumers = std::stoi(next());
    } else if (a == "--smoke") {
      // Modest load that a 2-core machine carries: one short wave.
      o.consumers = 60;
      o.containers = 12;
      o.identities = 6;
      o.probes = 4;
      o.waveSeconds = 25;
      o.unloadedSeconds = 5;
      o.fdLimit = 2048;
      o.memConns = 32;
      o.pushers = 2;
      o.pushRate = 100;
      o.requestRate = 1.0;
      o.enforceLatency = false;
    } else {
      return false;
    }
    return true;
  };
  if (!soak::parseOptions(argc, argv, o,
                          "usage: soak_gate [--duration S] [--out DIR] [--consumers N] [--smoke] [--skip A,B]", own))
    return 2;
  return soak::runAndReport(soak::tally, "gate", o.out, [&] {
    kit::requireIsolation();
    soak::run(o);
  });
}
