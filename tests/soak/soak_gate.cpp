// The gate under everything at once: hundreds of consumers over many containers and
// identities, misbehaving peers, connection and descriptor floods, forged container cgroups,
// hostile tool outcomes, a chaotic engine and a high rate of pushed deliveries, in waves.
// After each wave the gate must be back where it started. Then, once, tenants against each
// other: one container (or a few) at or past each per-container and gate-wide bound while a
// neighbour must still be served. Run inside tests/kit/bin/nsrun:
//   soak_gate --duration S --out DIR [--consumers N] [--smoke]
// Exit status 0 only when every invariant held.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "tests/kit/gate_rig.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/gate_process.hpp"
#include "tests/kit/memory_cgroup.hpp"
#include "tests/kit/peer.hpp"
#include "tests/soak/soak_main.hpp"
#include "tests/soak/soak_tally.hpp"

namespace soak {
namespace {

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

soakTally tally;
std::atomic<bool> gateDead{false};
std::atomic<bool> fdFloodActive{false};
std::atomic<bool> memoryAttackActive{false};
std::atomic<bool> longRunsAllowed{false};
std::atomic<int> longRunsInFlight{0};
std::atomic<int> bigOutputsInFlight{0};
std::atomic<bool> bigOutputs{true};

double secondsSince(steadyClock::time_point t0) {
  return std::chrono::duration<double>(steadyClock::now() - t0).count();
}

thread_local std::mt19937_64 rng{std::random_device{}()};
int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// ---- engine stand-in with latency, errors, garbage and stalls ----------------------------------

enum class engineMode { ok, error, garbage, stall };

class chaosEngine {
 public:
  chaosEngine() {
    ::unlink(std::string(kit::kEngineSocket).c_str());
    listener_ = kit::listenUnix(std::string(kit::kEngineSocket));
    if (!listener_) throw std::runtime_error("soak: cannot listen on the engine socket");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~chaosEngine() {
    stop_ = true;
    acceptor_.join();
    for (int i = 0; i < 300 && active_ > 0; ++i) std::this_thread::sleep_for(100ms);
  }
  void setContainer(const std::string& id, const std::string& identity, pid_t pid, engineMode mode,
                    bool fast = false) {
    std::lock_guard l(m_);
    table_[id] = {identity, pid, mode, fast};
  }
  // Every answer for the container waits this long first (instead of the random latency).
  void setDelay(const std::string& id, millis delay) {
    std::lock_guard l(m_);
    table_[id].delay = delay;
  }
  long calls(const std::string& id) {
    std::lock_guard l(m_);
    return calls_[id];
  }
  // The most inspections of the container under way at once since the last reset: from its
  // request read whole to the moment before its answer is written, inside the gate's own span.
  int peakInFlight(const std::string& id) {
    std::lock_guard l(m_);
    return peak_[id];
  }
  void resetPeak(const std::string& id) {
    std::lock_guard l(m_);
    peak_[id] = inFlight_[id];
  }
  // Connections closed unanswered at the thread bound: the gate can only fail their inspection.
  long dropped() const { return dropped_; }

 private:
  struct engineEntry {
    std::string identity;
    pid_t pid = 0;
    engineMode mode = engineMode::ok;
    bool fast = false;
    millis delay{0};
  };

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (active_ > 2000) {  // bound our own threads; the gate sees a closed connection
        ::close(fd);
        ++dropped_;
        tally.add("engine: connections dropped (stand-in at its thread bound)");
        continue;
      }
      ++active_;
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        --active_;
      }).detach();
    }
  }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    auto end = steadyClock::now() + 5s;
    while (req.find("\r\n\r\n") == std::string::npos && steadyClock::now() < end && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string id;
    if (auto at = req.find("/containers/"); at != std::string::npos) {
      auto stop = req.find("/json", at);
      if (stop != std::string::npos) id = req.substr(at + 12, stop - at - 12);
    }
    engineEntry e;
    bool known;
    {
      std::lock_guard l(m_);
      ++calls_[id];
      auto it = table_.find(id);
      known = it != table_.end();
      if (known) e = it->second;
      peak_[id] = std::max(peak_[id], ++inFlight_[id]);
    }
    struct answered {
      chaosEngine& self;
      const std::string& id;
      bool done = false;
      void operator()() {
        if (std::exchange(done, true)) return;
        std::lock_guard l(self.m_);
        --self.inFlight_[id];
      }
      ~answered() { (*this)(); }
    } answer{*this, id};
    if (e.delay.count() > 0) {
      std::this_thread::sleep_for(e.delay);
    } else if (!e.fast) {
      int roll = uniform(0, 999);
      millis delay = roll < 900 ? millis(uniform(0, 2)) : roll < 990 ? millis(uniform(5, 30)) : millis(uniform(100, 300));
      std::this_thread::sleep_for(delay);
    }
    std::string out;
    if (!known) {
      out = kit::httpResponse(404, R"({"message":"No such container"})");
    } else if (e.mode == engineMode::error) {
      out = kit::httpResponse(500, R"({"message":"engine is having a bad day"})");
      tally.add("engine: error replies");
    } else if (e.mode == engineMode::garbage) {
      out = kit::httpResponse(200, "{\"HostConfig\":[garbage");
      tally.add("engine: garbage replies");
    } else if (e.mode == engineMode::stall) {
      tally.add("engine: stalled replies");
      auto until = steadyClock::now() + 15s;
      while (!stop_ && steadyClock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
      }
      return;
    } else {
      out = kit::httpResponse(
          200, fmt::format(R"({{"Id":"{}","State":{{"Status":"running","Running":true,"Pid":{}}},)"
                           R"("HostConfig":{{"Annotations":{{"se.zorv.config-id":"{}"}}}}}})",
                           id, e.pid, e.identity));
    }
    answer();
    kit::writeAll(fd, out);
  }

  uniqueFd listener_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::atomic<long> dropped_{0};
  std::mutex m_;
  std::map<std::string, engineEntry> table_;
  std::map<std::string, long> calls_;
  std::map<std::string, int> inFlight_, peak_;
};

// ---- containers ------------------------------------------------------------------------------

struct benchContainer {
  unsigned n = 0;
  std::string id, identity;
  std::unique_ptr<kit::peerProcess> peer;
  std::mutex m;  // peerProcess::connect is one exchange at a time
};

class consumerFleet {
 public:
  consumerFleet(chaosEngine& engine, std::string socketPath) : engine_(engine), socket_(std::move(socketPath)) {}
  benchContainer& add(unsigned n, const std::string& identity, engineMode mode = engineMode::ok,
                 bool fast = false) {
    auto c = std::make_unique<benchContainer>();
    c->n = n;
    c->id = kit::containerId(n);
    c->identity = identity;
    c->peer = std::make_unique<kit::peerProcess>(kit::inContainer(c->id));
    engine_.setContainer(c->id, identity, c->peer->pid(), mode, fast);
    std::lock_guard l(m_);
    return *(all_[n] = std::move(c));
  }
  benchContainer& get(unsigned n) {
    std::lock_guard l(m_);
    return *all_.at(n);
  }
  uniqueFd connect(benchContainer& c) {
    std::lock_guard l(c.m);
    return c.peer->connect(socket_);
  }
  // A connection from a process of its own in the container's cgroup: what the gate's lines
  // say about that pid is about this one connection. The process lives as long as its owner
  // keeps it, so the pid is not another's while the connection may still be judged.
  std::pair<std::unique_ptr<kit::peerProcess>, uniqueFd> connectAlone(benchContainer& c) {
    auto p = std::make_unique<kit::peerProcess>(kit::inCgroupOf(*c.peer));
    uniqueFd fd = p->connect(socket_);
    return {std::move(p), std::move(fd)};
  }
  const std::string& socket() const { return socket_; }

 private:
  chaosEngine& engine_;
  std::string socket_;
  std::mutex m_;
  std::map<unsigned, std::unique_ptr<benchContainer>> all_;
};

// ---- consumers -------------------------------------------------------------------------------

enum class expectedReply { fields, ok, refused, error };
const char* expectName(expectedReply e) {
  switch (e) {
    case expectedReply::fields: return "fields";
    case expectedReply::ok: return "success";
    case expectedReply::refused: return "refused";
    case expectedReply::error: return "error";
  }
  return "?";
}

struct pendingRequest {
  expectedReply expect;
  std::string want;  // the fields a successful get must carry
  std::string directives;
  steadyClock::time_point sent;
  bool probe = false;
  bool longRun = false, bigOutput = false;
};

// What a stream saw, kept once it ended so pushed deliveries can be checked against it.
struct streamRecord {
  std::string identity;
  steadyClock::time_point admittedAt;
  // When the latest-sent request whose reply came was sent. A stream's lines leave in the order
  // the gate queues them, so a pushed line the gate had taken before then came before that reply.
  steadyClock::time_point lastRepliedSent;
  bool admitted = false;
  bool endedByGate = false;
  std::vector<long> seqs;  // payload sequence numbers of pushed lines received
};

// A consumer's stream that the gate ended, judged once the gate's lines about it can be read.
struct gateEnd {
  int index = 0;
  std::string identity, container;  // the short container id
  pid_t pid = 0;                     // of the connection's own process
  bool admitted = false;             // its first reply had come
  std::size_t outstanding = 0;
  bool bigInFlight = false;
  std::size_t logAt = 0;  // how many gate lines had been read when the consumer saw the end
};
std::mutex gateEndsM;
std::vector<gateEnd> gateEnds;
const kit::gateProcess* gateUnderTest = nullptr;

std::size_t gateLinesSoFar() {
  if (!gateUnderTest) return 0;
  std::string text = gateUnderTest->stderrText();
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (std::string_view(text).substr(at).starts_with(kit::kLogPrefix)) ++n;
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

struct pushDelivery {
  std::string identity;
  long seq;
  steadyClock::time_point sentAt, answeredAt;
};

std::mutex recordsM;
std::vector<streamRecord> records;
std::mutex deliveriesM;
std::vector<pushDelivery> deliveries;
std::mutex latencyM;
std::vector<double> latencies;  // probe round trips of the current phase, ms

enum class consumerRole { load, churn, probe };

struct consumerState {
  benchContainer* container = nullptr;
  consumerRole role = consumerRole::load;
  int index = 0;
  uniqueFd fd;
  std::string buf;
  std::map<std::string, pendingRequest> outstanding;
  std::set<std::string> answered;
  long nextId = 0;
  std::map<int, long> lastPushBy;  // per internal-leg producer, whose deliveries are sequential
  steadyClock::time_point nextSend, closeAt;
  bool connecting = false;
  std::unique_ptr<kit::peerProcess> peer;  // the process the current connection is from
  streamRecord rec;
};

// One poll loop over a group of consumers; connects happen on a thread of their own, since a
// connect can wait in the gate's backlog and this loop must keep reading meanwhile.
class consumerLoop {
 public:
  consumerLoop(consumerFleet& fleet, const soakOptions& o) : fleet_(fleet), o_(o) {}
  void addConsumer(benchContainer& c, consumerRole role, int index) {
    auto k = std::make_unique<consumerState>();
    k->container = &c;
    k->role = role;
    k->index = index;
    consumers_.push_back(std::move(k));
  }
  void start() {
    for (auto& k : consumers_) requestConnect(*k);
    thread_ = std::thread([this] { run(); });
    connector_ = std::thread([this] { connectLoop(); });
  }
  void stop() {
    stop_ = true;
    connectCv_.notify_all();
    thread_.join();
    connector_.join();
    for (auto& k : consumers_)
      if (k->fd) endStream(*k, false);
    for (auto& c : connected_) retire(std::move(c.peer));
    connected_.clear();
  }

 private:
  void requestConnect(consumerState& k) {
    k.connecting = true;
    std::lock_guard l(connectM_);
    toConnect_.push_back(&k);
    connectCv_.notify_one();
  }

  void connectLoop() {
    for (;;) {
      consumerState* k;
      {
        std::unique_lock l(connectM_);
        connectCv_.wait(l, [&] { return stop_ || !toConnect_.empty(); });
        if (stop_) return;
        k = toConnect_.front();
        toConnect_.pop_front();
      }
      connectedPeer c{k, nullptr, {}};
      try {
        std::tie(c.peer, c.fd) = fleet_.connectAlone(*k->container);
      } catch (const std::exception&) {
      }
      std::lock_guard l(connectM_);
      connected_.push_back(std::move(c));
    }
  }

  // A connection's process is killed once its stream has ended but reaped only with this loop,
  // after the wave's verdicts: until then its pid names nobody else in the gate's lines.
  void retire(std::unique_ptr<kit::peerProcess> p) {
    if (!p) return;
    ::kill(p->pid(), SIGKILL);
    retired_.push_back(std::move(p));
  }

  void adopt(consumerState& k, std::unique_ptr<kit::peerProcess> peer, uniqueFd fd) {
    k.connecting = false;
    if (!fd) {
      retire(std::move(peer));
      tally.add("consumers: connects that failed");
      k.nextSend = steadyClock::now() + 200ms;  // retried below
      return;
    }
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    k.fd = std::move(fd);
    k.peer = std::move(peer);
    k.buf.clear();
    k.outstanding.clear();
    k.answered.clear();
    k.lastPushBy.clear();
    k.rec = streamRecord{};
    k.rec.identity = k.container->identity;
    tally.add("consumers: connections");
    send(k, "admit", expectedReply::fields, "", false);
    k.nextSend = steadyClock::now() + millis(uniform(0, 500));
    k.closeAt = k.role == consumerRole::churn ? steadyClock::now() + millis(uniform(1000, 5000)) : steadyClock::time_point::max();
  }

  std::string wantFor(const consumerState& k) { return fmt::format(R"({{"v":"c{}"}})", k.index); }

  void send(consumerState& k, const std::string& id, expectedReply expect, std::string directives, bool isSet,
            bool longRun = false, bool bigOutput = false) {
    pendingRequest o;
    o.expect = expect;
    o.sent = steadyClock::now();
    o.probe = k.role == consumerRole::probe && id != "admit";
    o.longRun = longRun;
    o.bigOutput = bigOutput;
    if (expect == expectedReply::fields && directives.find("outfile") == std::string::npos) {
      o.want = wantFor(k);
      directives += " out=" + kit::hex(o.want);
    }
    o.directives = directives;
    std::string line = kit::requestLine(isSet ? "set" : "get", id, kit::stubFields("norecord " + directives));
    ssize_t n = ::send(k.fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(line.size())) {
      // A full socket buffer means the gate has stopped reading this stream, which a reading
      // consumer never causes; a partial line would break the protocol, so end it here.
      if (n >= 0 || errno == EAGAIN) tally.add("consumers: sends that did not fit");
      if (longRun) --longRunsInFlight;
      if (bigOutput) --bigOutputsInFlight;
      endStream(k, n < 0 && errno != EAGAIN);
      return;
    }
    k.outstanding[id] = o;
    tally.add(isSet ? "gate: set requests sent" : "gate: get requests sent");
  }

  // Picks a request and the tool outcome it asks the stub for.
  void sendRandom(consumerState& k) {
    std::string id = fmt::format("c{}-{}", k.index, ++k.nextId);
    if (k.role == consumerRole::probe) {
      send(k, id, expectedReply::fields, "", false);
      return;
    }
    bool isSet = chance(0.3);
    int roll = uniform(0, 999);
    bool early = longRunsAllowed.load();
    if (early && roll < 6 && longRunsInFlight < 3) {
      ++longRunsInFlight;
      tally.add("tools: runs that hang past the deadline");
      send(k, id, expectedReply::error, "sleep=31000", isSet, true);
    } else if (early && roll < 10 && longRunsInFlight < 3) {
      ++longRunsInFlight;
      tally.add("tools: runs whose descendant holds stdout past the wait");
      send(k, id, expectedReply::error, "hold=31500", isSet, true);
    } else if (!isSet && roll < 14 && bigOutputs && !memoryAttackActive && bigOutputsInFlight < 1) {
      ++bigOutputsInFlight;
      tally.add("tools: runs that print too much (17 MiB)");
      send(k, id, expectedReply::error, "outfile=big", false, false, true);
    } else if (roll < 120) {
      tally.add("tools: runs that refuse");
      send(k, id, expectedReply::refused, isSet ? "exit=1" : "exit=6", isSet);
    } else if (roll < 170) {
      tally.add("tools: runs that exit with the other tool's refusal status");
      send(k, id, expectedReply::error, isSet ? "exit=6" : "exit=1", isSet);
    } else if (roll < 250) {
      tally.add("tools: runs that fail");
      send(k, id, expectedReply::error, "exit=3", isSet);
    } else if (roll < 310) {
      tally.add("tools: runs that crash by signal");
      send(k, id, expectedReply::error, chance(0.5) ? "signal=9" : "signal=11", isSet);
    } else if (roll < 350) {
      tally.add("tools: runs whose descendant holds stdout briefly");
      send(k, id, isSet ? expectedReply::ok : expectedReply::fields, "hold=50", isSet);
    } else {
      tally.add("tools: runs that succeed");
      send(k, id, isSet ? expectedReply::ok : expectedReply::fields, chance(0.2) ? fmt::format("sleep={}", uniform(1, 40)) : "",
           isSet);
    }
  }

  void endStream(consumerState& k, bool byGate) {
    for (auto& [id, o] : k.outstanding) {
      if (o.longRun) --longRunsInFlight;
      if (o.bigOutput) --bigOutputsInFlight;
    }
    bool bigInFlight = std::any_of(k.outstanding.begin(), k.outstanding.end(),
                                   [](auto& kv) { return kv.second.bigOutput; });
    if (byGate) {
      tally.add("consumers: streams ended by the gate");
      if (bigInFlight) tally.add("consumers: streams ended while a 17 MiB reply was in flight");
      std::size_t logAt = gateLinesSoFar();
      std::lock_guard l(gateEndsM);
      gateEnds.push_back({k.index, k.rec.identity, k.container->id.substr(0, 12), k.peer->pid(),
                          k.rec.admitted, k.outstanding.size(), bigInFlight, logAt});
    }
    k.rec.endedByGate = byGate;
    {
      std::lock_guard l(recordsM);
      records.push_back(std::move(k.rec));
    }
    k.rec = streamRecord{};
    k.outstanding.clear();
    k.fd.reset();
    retire(std::move(k.peer));
  }

  void onLine(consumerState& k, const std::string& line) {
    if (line.starts_with(R"({"reply":)")) {
      std::string id = kit::member(line, "id");
      auto it = k.outstanding.find(id);
      if (it == k.outstanding.end()) {
        tally.violate(k.answered.count(id) ? "every valid request gets exactly one reply"
                                           : "a stream never receives a line that is not its own",
                      fmt::format("c{} got {}", k.index, line.substr(0, 200)));
        return;
      }
      pendingRequest o = it->second;
      k.outstanding.erase(it);
      k.answered.insert(id);
      if (o.longRun) --longRunsInFlight;
      if (o.bigOutput) --bigOutputsInFlight;
      std::string failed = kit::member(line, "failed");
      bool good = false;
      switch (o.expect) {
        case expectedReply::fields:
          good = failed.empty() && line.find(R"("fields":)" + o.want + "}") != std::string::npos;
          break;
        case expectedReply::ok: good = failed.empty() && !kit::hasMember(line, "fields"); break;
        case expectedReply::refused: good = failed == "refused"; break;
        case expectedReply::error: good = failed == "error"; break;
      }
      tally.add("gate: replies received");
      if (!good) {
        tally.violate("every reply carries the word its tool's outcome demands",
                      fmt::format("stub \"{}\" wanted {}, got {}{}", o.directives, expectName(o.expect),
                                  line.substr(0, 160), line.size() > 160 ? fmt::format("... ({} bytes)", line.size()) : ""));
      }
      if (id == "admit") {
        k.rec.admitted = true;
        k.rec.admittedAt = steadyClock::now();
      }
      k.rec.lastRepliedSent = std::max(k.rec.lastRepliedSent, o.sent);
      if (o.probe) {
        std::lock_guard l(latencyM);
        latencies.push_back(std::chrono::duration<double, std::milli>(steadyClock::now() - o.sent).count());
      }
    } else if (line.starts_with(R"({"request":)")) {
      std::string id = kit::member(line, "id");
      long n = id.starts_with("push-") ? std::atol(id.c_str() + 5) : -1;
      std::string who = kit::member(line, "who");
      tally.add("gate: pushed lines received");
      if (who != k.rec.identity) {
        tally.violate("a stream never receives a line that is not its own",
                      fmt::format("c{} of {} got {}", k.index, k.rec.identity, line.substr(0, 200)));
        return;
      }
      // Lines of concurrent producers may enter a queue in either order; one producer's
      // deliveries, each answered before the next is sent, must arrive in increasing id order.
      auto pAt = line.find(R"("p":)");
      int producer = pAt == std::string::npos ? -1 : std::atoi(line.c_str() + pAt + 4);
      long& last = k.lastPushBy[producer];
      if (n <= last) {
        tally.violate("one producer's pushed lines arrive in increasing id order",
                      fmt::format("c{}: {} after push-{} from producer {}", k.index, id, last, producer));
      }
      last = std::max(last, n);
      auto at = line.find(R"("seq":)");
      if (at != std::string::npos) k.rec.seqs.push_back(std::atol(line.c_str() + at + 6));
    } else {
      tally.violate("a stream never receives a line that is not its own",
                    fmt::format("c{} got {}", k.index, line.substr(0, 200)));
    }
  }

  void run() {
    std::vector<pollfd> pfds;
    std::vector<consumerState*> who;
    char buf[65536];
    while (!stop_) {
      {
        std::lock_guard l(connectM_);
        for (auto& c : connected_) adopt(*c.k, std::move(c.peer), std::move(c.fd));
        connected_.clear();
      }
      auto now = steadyClock::now();
      pfds.clear();
      who.clear();
      for (auto& kp : consumers_) {
        consumerState& k = *kp;
        if (!k.fd) {
          if (!k.connecting && now >= k.nextSend) requestConnect(k);
          continue;
        }
        if (now >= k.closeAt) {  // a churning consumer hangs up, requests and all
          tally.add("attacks: consumers that hang up with requests outstanding", !k.outstanding.empty());
          endStream(k, false);
          k.nextSend = now + millis(uniform(50, 300));
          continue;
        }
        if (k.rec.admitted && now >= k.nextSend && k.outstanding.size() < (k.role == consumerRole::probe ? 1u : 4u)) {
          sendRandom(k);
          if (!k.fd) continue;
          double mean = k.role == consumerRole::probe ? 0.1 : 1.0 / o_.requestRate;
          k.nextSend = now + millis(static_cast<long>(1000 * std::exponential_distribution<double>(1 / mean)(rng)));
        }
        for (auto it = k.outstanding.begin(); it != k.outstanding.end();) {
          if (now - it->second.sent > 45s) {
            tally.violate("every valid request gets exactly one reply",
                          fmt::format("c{} {} (stub \"{}\") had no reply after 45 s", k.index, it->first,
                                      it->second.directives));
            if (it->second.longRun) --longRunsInFlight;
            if (it->second.bigOutput) --bigOutputsInFlight;
            it = k.outstanding.erase(it);
          } else {
            ++it;
          }
        }
        pfds.push_back({k.fd.get(), POLLIN, 0});
        who.push_back(&k);
      }
      if (::poll(pfds.data(), pfds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < pfds.size(); ++i) {
        if (!pfds[i].revents) continue;
        consumerState& k = *who[i];
        for (;;) {
          ssize_t n = ::read(k.fd.get(), buf, sizeof buf);
          if (n > 0) {
            // Only the new bytes are searched: a 17 MiB line arrives in hundreds of reads.
            std::size_t from = k.buf.size();
            k.buf.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0, nl;
            while ((nl = k.buf.find('\n', std::max(start, from))) != std::string::npos) {
              onLine(k, k.buf.substr(start, nl - start));
              start = nl + 1;
            }
            k.buf.erase(0, start);
            continue;
          }
          if (n < 0 && errno == EAGAIN) break;
          endStream(k, true);
          k.nextSend = steadyClock::now() + 200ms;
          break;
        }
      }
    }
  }

  consumerFleet& fleet_;
  const soakOptions& o_;
  std::vector<std::unique_ptr<consumerState>> consumers_;
  std::thread thread_, connector_;
  std::atomic<bool> stop_{false};
  std::mutex connectM_;
  std::condition_variable connectCv_;
  std::deque<consumerState*> toConnect_;
  struct connectedPeer {
    consumerState* k;
    std::unique_ptr<kit::peerProcess> peer;
    uniqueFd fd;
  };
  std::vector<connectedPeer> connected_;
  std::vector<std::unique_ptr<kit::peerProcess>> retired_;  // touched by the poll loop only, then stop()
};

// ---- attackers -------------------------------------------------------------------------------

// Reads what the gate sends back within the span: a line, a close, or nothing.
kit::readResult replyOrClose(int fd, millis span) { return kit::readLine(fd, span); }

void misbehave(consumerFleet& fleet, std::vector<benchContainer*> attackers, std::atomic<bool>& stop) {
  std::string big(8 * 1024 * 1024 + 16, 'a');
  while (!stop && !gateDead) {
    benchContainer& c = *attackers[uniform(0, static_cast<int>(attackers.size()) - 1)];
    uniqueFd fd;
    try {
      fd = fleet.connect(c);
    } catch (const std::exception&) {
    }
    if (!fd) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    int kind = uniform(0, 5);
    static const char* kinds[] = {"garbage lines", "reply-shaped lines", "oversized lines",
                                  "consumers that stall without reading", "half lines then a hang-up",
                                  "requests then an immediate hang-up"};
    tally.add(fmt::format("attacks: {}", kinds[kind]));
    if (kind <= 2) {
      if (kind == 0) kit::writeAll(fd.get(), "this is not json at all\n");
      if (kind == 1) kit::writeAll(fd.get(), R"({"reply":"get","id":"7","fields":{"A":"1"}})" "\n");
      if (kind == 2) kit::writeAll(fd.get(), big);  // fails midway once the gate ends it
      auto r = replyOrClose(fd.get(), 10s);
      if (r.status == kit::readStatus::line)
        tally.violate("a line that is not a valid request gets no reply",
                      fmt::format("{}: got {}", kinds[kind], r.text.substr(0, 200)));
      else if (r.status == kit::readStatus::timeout && !fdFloodActive)
        tally.add("attacks: invalid lines still open after 10 s (attestation slow)");
    } else if (kind == 3) {
      // Replies of 256 KiB each fill the socket buffer, so the gate must give up on the stream.
      std::string fields = kit::stubFields("norecord outfile=quarter");
      for (int i = 0; i < 20; ++i) kit::writeAll(fd.get(), kit::requestLine("get", fmt::format("s{}", i), fields));
      pollfd p{fd.get(), POLLRDHUP, 0};
      auto until = steadyClock::now() + 8s;
      while (!stop && steadyClock::now() < until && ::poll(&p, 1, 100) == 0) {
      }
      if (p.revents) tally.add("attacks: stalled consumers the gate dropped");
    } else if (kind == 4) {
      kit::writeAll(fd.get(), R"({"request":"get","id":"half","fie)");
      std::this_thread::sleep_for(millis(uniform(0, 100)));
    } else {
      kit::writeAll(fd.get(), kit::requestLine("get", "gone", kit::stubFields("norecord sleep=2000")));
      kit::writeAll(fd.get(), kit::requestLine("set", "gone2", kit::stubFields("norecord sleep=2000")));
      std::this_thread::sleep_for(millis(uniform(0, 50)));
    }
    std::this_thread::sleep_for(millis(uniform(5, 50)));
  }
}

// Host processes in cgroups that name a real container without being in it.
void forgers(const std::string& socket, const std::string& victimId, std::atomic<bool>& stop) {
  std::vector<std::pair<std::string, uid_t>> forms = {
      {"user.slice/user-1000.slice/user@1000.service/app.slice/docker-" + victimId + ".scope", 1000},
      {"evil/notdocker-" + victimId + ".scope", 1000},
      {"system.slice/mydocker/" + victimId, 0},
  };
  std::vector<std::unique_ptr<kit::peerProcess>> peers;
  for (auto& [path, uid] : forms) peers.push_back(std::make_unique<kit::peerProcess>(kit::inCgroup(path, uid)));
  while (!stop && !gateDead) {
    int i = uniform(0, static_cast<int>(peers.size()) - 1);
    uniqueFd fd = peers[i]->connect(socket);
    tally.add("attacks: forged container peers");
    if (fd) {
      kit::writeAll(fd.get(), kit::requestLine("get", "forged", kit::stubFields("norecord out=7b7d")));
      auto r = kit::readLine(fd.get(), 10s);
      if (r.status == kit::readStatus::line)
        tally.violate("no forged peer is ever served",
                      fmt::format("a process in /{} (uid {}) got {}", forms[i].first, forms[i].second, r.text.substr(0, 120)));
    }
    for (int w = 0; w < 20 && !stop; ++w) std::this_thread::sleep_for(50ms);
  }
}

void pusher(int producer, const std::vector<std::string>& identities, int rate, std::atomic<bool>& stop,
            std::map<std::string, std::atomic<long>>& seqs) {
  uniqueFd fd;
  auto interval = std::chrono::duration<double>(1.0 / std::max(rate, 1));
  auto next = steadyClock::now();
  while (!stop && !gateDead) {
    if (!fd) {
      fd = kit::connectUnix(std::string(kit::kInternalSocket));
      if (!fd) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
    }
    const std::string& who = identities[uniform(0, static_cast<int>(identities.size()) - 1)];
    pushDelivery d{who, ++seqs.at(who), steadyClock::now(), {}};
    std::string line = fmt::format(R"({{"deliver":"{}","payload":{{"who":"{}","p":{},"seq":{}}}}})" "\n", who, who,
                                   producer, d.seq);
    if (!kit::writeAll(fd.get(), line)) {
      fd.reset();
      continue;
    }
    auto r = kit::readLine(fd.get(), 20s);
    if (!r || !r.text.starts_with(R"({"written":)")) {
      tally.violate("every delivery on the internal leg is answered",
                    fmt::format("delivery {} #{} got {}", who, d.seq, r ? r.text : std::string("no answer")));
      fd.reset();
      continue;
    }
    d.answeredAt = steadyClock::now();
    tally.add("gate: deliveries pushed");
    tally.add("gate: pushed lines queued (sum of written)", std::atol(r.text.c_str() + 11));
    {
      std::lock_guard l(deliveriesM);
      deliveries.push_back(d);
    }
    next += std::chrono::duration_cast<steadyClock::duration>(interval);
    if (next > steadyClock::now()) std::this_thread::sleep_until(next);
    else next = steadyClock::now();
  }
}

// Opens connections from one container until told to stop; returns them for the caller to hold.
std::vector<uniqueFd> flood(consumerFleet& fleet, benchContainer& c, int n, std::atomic<bool>& stop) {
  std::vector<uniqueFd> fds;
  while (static_cast<int>(fds.size()) < n && !stop && !gateDead) {
    uniqueFd fd;
    try {
      fd = fleet.connect(c);
    } catch (const std::exception&) {
      break;
    }
    if (!fd) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    fds.push_back(std::move(fd));
  }
  return fds;
}

std::size_t stillOpen(const std::vector<uniqueFd>& fds) {
  std::size_t open = 0;
  for (auto& fd : fds) {
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    open += ::poll(&p, 1, 0) == 0;
  }
  return open;
}

// ---- the run ---------------------------------------------------------------------------------

struct sampleFacts {
  kit::processFacts p;
  long rss = 0;
};

class resourceSampler {
 public:
  resourceSampler(pid_t pid, const std::string& path, steadyClock::time_point t0) : pid_(pid), t0_(t0), out_(path) {
    out_ << "t\tfds\tthreads\tchildren\trss_kib\tphase\n";
    thread_ = std::thread([this] { run(); });
  }
  ~resourceSampler() {
    stop_ = true;
    thread_.join();
  }
  void phase(const std::string& p) {
    std::lock_guard l(m_);
    phase_ = p;
  }
  long peakRss() const { return peak_; }
  void resetPeak() { peak_ = 0; }

 private:
  void run() {
    while (!stop_) {
      long rss = rssKiB(pid_);
      if (rss < 0 || ::kill(pid_, 0) != 0) {
        if (!gateDead.exchange(true)) tally.violate("the gate never exits", "the gate process is gone");
      } else {
        auto f = kit::factsOf(pid_);
        peak_ = std::max<long>(peak_, rss);
        std::lock_guard l(m_);
        out_ << fmt::format("{:.2f}\t{}\t{}\t{}\t{}\t{}\n", secondsSince(t0_), f.fds, f.threads, f.children, rss, phase_);
        out_.flush();
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  pid_t pid_;
  steadyClock::time_point t0_;
  std::ofstream out_;
  std::mutex m_;
  std::string phase_ = "start";
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::vector<double> takeLatencies() {
  std::lock_guard l(latencyM);
  return std::exchange(latencies, {});
}

// Every delivery must have reached every reading stream of its identity that was admitted
// before it was sent and that got the reply to a request sent after the gate answered it: the
// gate queued the pushed line before it read that request, so before its reply. (How long a
// line waits in a queue is no fact: on a slow machine it may wait past a churner's hang-up.)
void checkDeliveries() {
  std::lock_guard a(recordsM);
  std::lock_guard b(deliveriesM);
  std::map<std::string, std::vector<streamRecord*>> byIdentity;
  for (auto& r : records) {
    std::sort(r.seqs.begin(), r.seqs.end());
    if (r.admitted && !r.endedByGate) byIdentity[r.identity].push_back(&r);
  }
  long checked = 0;
  for (auto& d : deliveries) {
    for (auto* r : byIdentity[d.identity]) {
      if (!(r->admittedAt < d.sentAt && d.answeredAt < r->lastRepliedSent)) continue;
      ++checked;
      if (!std::binary_search(r->seqs.begin(), r->seqs.end(), d.seq))
        tally.violate("every pushed line reaches every live, draining stream of its identity",
                      fmt::format("delivery {} #{} never reached a stream admitted {:.1f} s before it, which had "
                                  "the reply to a request sent {:.1f} s after the delivery was answered",
                                  d.identity, d.seq, std::chrono::duration<double>(d.sentAt - r->admittedAt).count(),
                                  std::chrono::duration<double>(r->lastRepliedSent - d.answeredAt).count()));
    }
  }
  tally.add("gate: pushed lines checked against live streams", checked);
  records.clear();
  deliveries.clear();
}

// ---- verdicts on the streams the gate ended ------------------------------------------------

constexpr const char* kNeverEnded = "a reading consumer's stream is never ended by the gate";

// What the soak did in a stretch of the run that entitles the gate to turn a consumer away.
struct stretchFacts {
  bool fdFlood = false;  // a descriptor flood filled the gate's table
  long engineDrops = 0;  // connections the engine stand-in closed unanswered
};

// The pid a gate line names ("peer pid N", "(peer pid N)"), or 0.
pid_t pidNamed(const std::string& line) {
  auto at = line.find("peer pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(line.c_str() + at + 9));
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The short container id that a line naming no pid is about ("... for C: ...", "container C ...").
std::string containerNamed(const std::string& line) {
  for (std::string lead : {"for ", "container "}) {
    for (auto at = line.find(lead); at != std::string::npos; at = line.find(lead, at + 1)) {
      std::size_t b = at + lead.size(), e = b;
      while (e < line.size() && lowerHex(line[e])) ++e;
      if (e - b == 12) return line.substr(b, 12);
    }
  }
  return "";
}

// The reason the soak gave the gate for a line that turned a consumer away, or null when the
// soak gave it none.
const char* soakCause(const std::string& line, const stretchFacts& f) {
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
    if (j - i >= 12) {
      out += 'C';
      i = j;
    } else if (line[i] >= '0' && line[i] <= '9') {
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      out += 'N';
    } else if (line[i] == '"') {
      auto close = line.find('"', i + 1);
      out += "\"Q\"";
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
    for (std::size_t j = i < from + 3 ? from : i - 3; j <= i + 3 && j < end; ++j) near.insert(j);
  }
  if (naming.empty()) say(fmt::format("no gate line names peer pid {}", e.pid));
  for (std::size_t i : near) say(fmt::format("{} {:>6}  {}", naming.count(i) ? '>' : ' ', i + 1, lines[i]));
  // The line about the end, if any, was written before the consumer saw it, and read soon after.
  std::size_t at = std::clamp(e.logAt, from, end);
  say(fmt::format("the gate's lines when the consumer saw the end (about line {}):", at + 1));
  for (std::size_t i = std::max(from, at >= 8 ? at - 8 : 0); i < end && i < at + 4; ++i)
    say(fmt::format("{} {:>6}  {}", naming.count(i) ? '>' : ' ', i + 1, lines[i]));
  std::string identityTag = fmt::format("identity=\"{}\" ", e.identity);
  std::vector<std::size_t> about;
  for (std::size_t i = from; i < end; ++i) {
    const std::string& l = lines[i];
    bool ending = l.starts_with("no identity attested") || l.find("refusing ") != std::string::npos;
    for (const char* word : {"ending the connection", "dropping it", "cannot reply", "cannot read the request",
                             "cannot deliver"})
      ending = ending || l.find(word) != std::string::npos;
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
  std::sort(byCount.rbegin(), byCount.rend());
  say("kinds of line in the stretch, most frequent first:");
  for (std::size_t n = 0; n < byCount.size() && n < 12; ++n)
    say(fmt::format("  {:>6} x {}", byCount[n].first, byCount[n].second));
}

// The gate writes its lines in order on one pipe, each before it closes the connection it is
// about. So once the line about a connection made now has been read, every line about a stream
// this stretch saw ended has been too. Fills `lines` and returns that line's index (the size of
// `lines` when it never came).
std::size_t syncGateLog(const kit::gateProcess& gate, std::size_t from, std::vector<std::string>& lines) {
  kit::peerProcess marker(kit::onHost());
  uniqueFd fd = marker.connect(gate.socketPath());
  auto until = steadyClock::now() + 30s;
  for (;;) {
    lines = gate.gateLines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (pidNamed(lines[i]) == marker.pid()) return i;
    if (!fd || gateDead || steadyClock::now() > until) return lines.size();
    std::this_thread::sleep_for(50ms);
  }
}

// Judges the consumers' streams the gate ended since the last call against its lines from
// `from` on: each end must be one a line accounts for with a reason the soak caused. Each line
// accounts for one end only. Returns where the next stretch's lines begin.
std::size_t judgeGateEnds(const kit::gateProcess& gate, std::size_t from, const stretchFacts& facts) {
  std::vector<std::string> lines;
  std::size_t end = syncGateLog(gate, from, lines);
  if (end == lines.size() && !gateDead) tally.meta("gate.log_sync", "a stretch's closing line never came");
  std::map<pid_t, std::deque<std::size_t>> byPid;
  std::map<std::string, std::deque<std::size_t>> byContainer;
  for (std::size_t i = from; i < end; ++i) {
    const std::string& l = lines[i];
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
    it->second.pop_front();
    return i;
  };
  std::vector<gateEnd> ends;
  {
    std::lock_guard l(gateEndsM);
    ends.swap(gateEnds);
  }
  for (const gateEnd& e : ends) {
    std::string why;
    if (e.admitted) {
      why = "it was admitted, and a reading consumer gives the gate no cause to end its stream";
    } else {
      std::optional<std::size_t> i = take(byPid, e.pid);
      const char* naming = "their pid";
      if (!i) {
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
  return end < lines.size() ? end + 1 : end;
}

// ---- tenant attacks: one container against its neighbours and the gate's bounds ------------
// Once per soak, after the waves, with nothing else running: each attack holds one container
// (or a few) at or past a per-container or gate-wide bound and checks that the gate stays
// bounded, that what waits is answered once it may go on, and that a neighbour is served.

constexpr const char* kOneReply = "every valid request gets exactly one reply";
constexpr const char* kRightWord = "every reply carries the word its tool's outcome demands";
constexpr const char* kPushAnswered = "every delivery on the internal leg is answered";
constexpr const char* kBacklog = "a container's backlog neither starves a neighbour nor stops its own runs";
constexpr const char* kNothingDropped = "requests past the bounds wait: none is refused or dropped";
constexpr const char* kLinesMemory = "request lines pipelined past the bounds keep the gate's memory bounded";
constexpr const char* kRepliesMemory = "unread replies of one container keep the gate's memory bounded";
constexpr const char* kNotDraining = "a container past its reply budget has its streams ended as not draining";
constexpr const char* kAtBudgets = "containers at their budgets together keep the gate bounded and a neighbour served";
constexpr const char* kFloodNoError = "admitted streams get no error reply during a reconnecting descriptor flood";
constexpr const char* kAttestBound = "at most 64 attestations are under way at once";
constexpr const char* kBurstServed = "every connection of a burst is served or refused by a line naming it";
constexpr const char* kHangupReturns = "a stream that hangs up past its bounds gives back what it held";
constexpr const char* kIdleNeighbour = "a neighbour is served while one container holds 1,000 idle connections";
constexpr const char* kTenantsRest = "after the tenant attacks descriptors, threads and children return to baseline";

// The containers of the tenant attacks: no consumer's, so that nothing they make the gate
// do is taken for a consumer's end.
constexpr unsigned kBacklogHog = 800, kBacklogNeighbour = 801, kLineHog = 802, kReplyHoard = 803,
                   kReplyReader = 804, kFloodSteady = 805, kFloodFirst = 806, kBurst = 808, kHangup = 809,
                   kIdleHoarder = 810, kIdleNeighbourN = 811, kBudgetFirst = 820;
constexpr int kFloodContainers = 2;

struct tenantRig {
  consumerFleet& fleet;
  chaosEngine& engine;
  const kit::gateProcess& gate;
  pid_t gatePid;
  const soakOptions& o;
  kit::processFacts base;
  bool memoryChecks;  // false on a sanitizer build
};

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

// Runs the tenant attacks in turn, each after the gate has come to rest; returns where the
// next stretch's gate lines begin.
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

int run(const soakOptions& o) {
  auto t0 = steadyClock::now();
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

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
  chaosEngine engine;
  kit::gateProcess gate = kit::gateProcess::activated();
  gate.activate();
  pid_t gatePid = gate.pid();
  gateUnderTest = &gate;
  rlimit gateLimit{static_cast<rlim_t>(o.fdLimit), static_cast<rlim_t>(o.fdLimit)};
  if (::prlimit(gatePid, RLIMIT_NOFILE, &gateLimit, nullptr) != 0)
    throw std::runtime_error(std::string("soak: prlimit on the gate: ") + std::strerror(errno));
  // A gate that grows past what it may hold is killed at once, and the soak says so, instead
  // of growing for minutes. Not on a sanitizer build, whose shadow memory is a multiple.
  std::unique_ptr<kit::memoryCgroup> confined;
  if (!sanitized) {
    confined = std::make_unique<kit::memoryCgroup>(std::size_t{3} << 30);
    if (!confined->usable() || !confined->add(gatePid)) confined.reset();
  }
  tally.meta("gate.memory_cgroup", confined ? "3 GiB" : "none");

  tally.meta("gate.fd_limit", std::to_string(o.fdLimit));
  tally.meta("gate.consumers", std::to_string(o.consumers));
  tally.meta("gate.containers", std::to_string(o.containers));
  tally.meta("gate.identities", std::to_string(o.identities));
  tally.meta("gate.wave_seconds", std::to_string(o.waveSeconds));

  consumerFleet fleet(engine, gate.socketPath());
  std::vector<std::string> identities;
  for (int i = 0; i < o.identities; ++i) identities.push_back(fmt::format("app-{}", i));
  std::map<std::string, std::atomic<long>> seqs;
  for (auto& id : identities) seqs[id] = 0;
  // Containers 1..N serve the consumers; the rest are attackers of one kind each.
  for (int i = 1; i <= o.containers; ++i) fleet.add(i, identities[i % identities.size()]);
  for (int i = 0; i < o.probes; ++i) fleet.add(500 + i, "probe");
  std::vector<benchContainer*> misbehavers = {&fleet.add(601, "attacker-1"), &fleet.add(602, "attacker-2"),
                                         &fleet.add(603, "attacker-3")};
  benchContainer& connFlood = fleet.add(610, "flood", engineMode::ok, true);
  int fdFloodContainers = o.fdLimit / 1000 + 1;
  std::vector<benchContainer*> fdFlooders;
  for (int i = 0; i < fdFloodContainers; ++i) fdFlooders.push_back(&fleet.add(620 + i, "fdflood", engineMode::ok, true));
  benchContainer& memory = fleet.add(640, "hoarder", engineMode::ok, true);
  std::vector<benchContainer*> chaos = {&fleet.add(650, "chaos-error", engineMode::error),
                                   &fleet.add(651, "chaos-garbage", engineMode::garbage),
                                   &fleet.add(652, "chaos-stall", engineMode::stall)};
  // The container whose cgroup the forged peers name: no consumer's, so the lines about them
  // that name no pid account for no consumer's end.
  benchContainer& forgedVictim = fleet.add(660, "victim");
  unsigned nextFresh = 700;
  std::size_t logFrom = 0;  // the first gate line of the stretch not judged yet

  resourceSampler sampler(gatePid, o.out + "/gate-samples.tsv", t0);

  // Warm-up: enough concurrent runs to start whatever the gate starts lazily, then the baseline.
  {
    sampler.phase("warm-up");
    benchContainer& w = fleet.get(1);
    uniqueFd fd = fleet.connect(w);
    for (int i = 0; i < 30; ++i)
      kit::writeAll(fd.get(), kit::requestLine("get", fmt::format("w{}", i), kit::stubFields("norecord sleep=200")));
    auto got = kit::repliesById(fd.get(), 30, 20s);
    if (got.size() != 30) throw std::runtime_error(fmt::format("soak: warm-up got {} of 30 replies", got.size()));
  }
  sampleFacts base{kit::restingFacts(gatePid, 20s), 0};
  base.rss = rssKiB(gatePid);
  tally.meta("gate.baseline", fmt::format("{}, {} KiB resident", kit::describe(base.p), base.rss));

  // Unloaded run: the probes alone.
  sampler.phase("unloaded");
  {
    consumerLoop probes(fleet, o);
    for (int i = 0; i < o.probes; ++i) probes.addConsumer(fleet.get(500 + i), consumerRole::probe, 9000 + i);
    probes.start();
    std::this_thread::sleep_for(std::chrono::seconds(o.unloadedSeconds));
    probes.stop();
    logFrom = judgeGateEnds(gate, logFrom, {false, engine.dropped()});
  }
  checkDeliveries();
  auto unloaded = takeLatencies();
  double p99Unloaded = percentile(unloaded, 0.99);
  tally.meta("gate.latency_unloaded", fmt::format("p50 {:.2f} ms, p99 {:.2f} ms over {} gets",
                                                  percentile(unloaded, 0.5), p99Unloaded, unloaded.size()));
  std::vector<double> loaded;
  long rssAfterFirst = 0;

  int wave = 0;
  auto deadline = t0 + std::chrono::seconds(o.duration);
  while (!gateDead &&
         (wave == 0 || steadyClock::now() + std::chrono::seconds(o.waveSeconds + 20 + o.tenantSeconds) < deadline)) {
    ++wave;
    auto w0 = steadyClock::now();
    auto at = [&](double f) { return w0 + millis(static_cast<long>(o.waveSeconds * 1000 * f)); };
    sampler.phase(fmt::format("wave {}", wave));
    std::atomic<bool> stop{false};
    longRunsAllowed = true;
    stretchFacts facts;
    long dropsBefore = engine.dropped();

    std::vector<std::unique_ptr<consumerLoop>> loops;
    int perLoop = 50;
    for (int i = 0; i < o.consumers; ++i) {
      if (i % perLoop == 0) loops.push_back(std::make_unique<consumerLoop>(fleet, o));
      loops.back()->addConsumer(fleet.get(1 + i % o.containers), i % 10 == 9 ? consumerRole::churn : consumerRole::load, i);
    }
    loops.push_back(std::make_unique<consumerLoop>(fleet, o));
    for (int i = 0; i < o.probes; ++i) loops.back()->addConsumer(fleet.get(500 + i), consumerRole::probe, 9000 + i);
    for (auto& l : loops) l->start();

    std::vector<std::thread> attackers;
    attackers.emplace_back([&] { misbehave(fleet, misbehavers, stop); });
    if (o.runs("forged")) attackers.emplace_back([&] { forgers(fleet.socket(), forgedVictim.id, stop); });
    for (int i = 0; i < o.pushers; ++i)
      attackers.emplace_back([&, i] { pusher(i, identities, o.pushRate / o.pushers, stop, seqs); });
    attackers.emplace_back([&] {  // containers whose engine answers go wrong
      while (!stop && !gateDead) {
        benchContainer& c = *chaos[uniform(0, 2)];
        uniqueFd fd;
        try {
          fd = fleet.connect(c);
        } catch (const std::exception&) {
        }
        tally.add("attacks: peers whose engine reply fails, is garbage or stalls");
        if (fd) {
          kit::writeAll(fd.get(), kit::requestLine("get", "x", kit::stubFields("norecord")));
          auto r = kit::readLine(fd.get(), 15s);
          if (r.status == kit::readStatus::line)
            tally.violate("no forged peer is ever served",
                          fmt::format("a peer whose engine reply is broken ({}) got {}", c.identity, r.text.substr(0, 120)));
        }
        std::this_thread::sleep_for(millis(uniform(50, 300)));
      }
    });

    // One container floods connections up to its limit and past it.
    std::this_thread::sleep_until(at(0.10));
    longRunsAllowed = false;  // a run that hangs must end within the wave's quiet time
    if (!gateDead && o.runs("conn-flood")) {
      int want = kConnLimit + (o.consumers >= 200 ? 76 : 26);
      auto fds = flood(fleet, connFlood, want, stop);
      tally.add("attacks: connections of the connection flood", static_cast<long>(fds.size()));
      for (int i = 0; i < 150 && engine.calls(connFlood.id) < static_cast<long>(fds.size()); ++i)
        std::this_thread::sleep_for(100ms);
      std::this_thread::sleep_for(1s);
      std::size_t open = stillOpen(fds);
      tally.add("attacks: connection flood connections left open by the gate", static_cast<long>(open));
      if (open > static_cast<std::size_t>(kConnLimit))
        tally.violate("one container holds at most 1,024 connections",
                      fmt::format("{} of {} connections of one container still open", open, fds.size()),
                      static_cast<long>(open - kConnLimit));
      std::this_thread::sleep_until(at(0.25));
    }

    // Unfinished lines from one container, 8 MiB less one byte each.
    if (!gateDead && o.runs("memory")) {
      memoryAttackActive = true;
      std::this_thread::sleep_for(1s);  // lets a big output in flight finish
      sampler.resetPeak();
      std::string parked(8 * 1024 * 1024 - 1, 'm');
      parked[0] = '{';
      std::vector<uniqueFd> fds;
      for (int i = 0; i < o.memConns && !gateDead; ++i) {
        uniqueFd fd = fleet.connect(memory);
        if (!fd) continue;
        ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        fds.push_back(std::move(fd));
      }
      // Round robin over the connections for a bounded time: a gate that reads slowly (or
      // stops reading one past its budget) must not hold up the wave.
      std::vector<std::size_t> sent(fds.size(), 0);
      auto until = steadyClock::now() + 20s;
      for (bool more = true; more && !gateDead && steadyClock::now() < until;) {
        more = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (sent[i] == parked.size()) continue;
          ssize_t n = ::send(fds[i].get(), parked.data() + sent[i], parked.size() - sent[i], MSG_NOSIGNAL);
          if (n > 0) sent[i] += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN) sent[i] = parked.size();  // ended by the gate
          more |= sent[i] < parked.size();
        }
        if (more) std::this_thread::sleep_for(1ms);
      }
      tally.add("attacks: connections parking an unfinished 8 MiB line", static_cast<long>(fds.size()));
      std::this_thread::sleep_for(3s);
      long grown = sampler.peakRss() - base.rss;
      tally.meta(fmt::format("gate.memory_attack_wave_{}", wave),
                 fmt::format("{} connections, gate resident grew by {} MiB at its peak", fds.size(), grown / 1024));
      // The budget is 64 MiB of unfinished input; a growing buffer may hold up to twice what it
      // carries, and the rest of the load gets some room besides.
      if (grown > 160 * 1024 && !sanitized)
        tally.violate("buffered unfinished input stays within the per-container budget",
                      fmt::format("{} connections parked {} MiB; gate resident grew by {} MiB", fds.size(),
                                  fds.size() * 8, grown / 1024));
      fds.clear();
      memoryAttackActive = false;
      std::this_thread::sleep_until(at(0.45));
    }

    // Several containers fill the gate's descriptor table while the load goes on.
    if (!gateDead && o.runs("fd-flood")) {
      fdFloodActive = true;
      facts.fdFlood = true;
      std::atomic<bool> release{false};
      std::vector<std::vector<uniqueFd>> held(fdFlooders.size());
      std::vector<std::thread> ts;
      for (std::size_t i = 0; i < fdFlooders.size(); ++i)
        ts.emplace_back([&, i] { held[i] = flood(fleet, *fdFlooders[i], 1000, release); });
      auto until = steadyClock::now() + 15s;
      while (!gateDead && steadyClock::now() < until &&
             kit::factsOf(gatePid).fds + 16 < static_cast<std::size_t>(o.fdLimit))
        std::this_thread::sleep_for(100ms);
      tally.add("attacks: descriptor table floods");
      tally.meta(fmt::format("gate.fd_flood_wave_{}", wave),
                 gateDead ? std::string("the gate died") : fmt::format("gate reached {} descriptors", kit::factsOf(gatePid).fds));
      std::this_thread::sleep_for(4s);  // the load keeps going against a full table
      release = true;
      // A connect waiting in the backlog returns once the gate accepts again: hang up first.
      for (auto& t : ts) t.join();
      long total = 0;
      for (auto& h : held) total += static_cast<long>(h.size());
      tally.add("attacks: connections of the descriptor flood", total);
      held.clear();
      std::this_thread::sleep_for(2s);
      fdFloodActive = false;
    }

    std::this_thread::sleep_until(at(1.0));
    stop = true;
    for (auto& t : attackers) t.join();
    std::this_thread::sleep_for(1s);  // the last pushed lines drain
    for (auto& l : loops) l->stop();
    facts.engineDrops = engine.dropped() - dropsBefore;
    logFrom = judgeGateEnds(gate, logFrom, facts);
    loops.clear();  // reaps the connections' processes: their pids are free again
    auto lat = takeLatencies();
    loaded.insert(loaded.end(), lat.begin(), lat.end());
    checkDeliveries();

    // Quiet time: runs still going (the ones that hang end at the 30 s limit) must finish and
    // the gate must be back at its baseline.
    sampler.phase(fmt::format("quiet {}", wave));
    if (!gateDead) {
      auto f = kit::waitForFacts(gatePid, base.p, 50s);
      long rss = rssKiB(gatePid);
      tally.meta(fmt::format("gate.after_wave_{}", wave), fmt::format("{}, {} KiB resident", kit::describe(f), rss));
      // The allocator keeps some of what the attacks made the gate hold (the input budget, tool
      // output): the first wave may leave that much, and later waves must not add to it.
      long allowed = wave == 1 ? base.rss + 128 * 1024 : rssAfterFirst + 32 * 1024;
      if (wave == 1) rssAfterFirst = rss;
      if (!(f == base.p) || (rss > allowed && !sanitized))
        tally.violate("after each wave descriptors, threads, children and memory return to baseline",
                      fmt::format("wave {}: {} and {} KiB resident (allowed {} KiB), baseline {} and {} KiB\n{}", wave,
                                  kit::describe(f), rss, allowed, kit::describe(base.p), base.rss,
                                  kit::describeChildren(gatePid)));
      benchContainer& fresh = fleet.add(nextFresh++, identities[0]);
      uniqueFd fd = fleet.connect(fresh);
      std::string line = fd ? (kit::writeAll(fd.get(), kit::requestLine("get", "fresh", kit::stubFields("norecord out=7b7d"))),
                               kit::readLine(fd.get(), 15s).text)
                            : std::string("cannot connect");
      if (line != R"({"reply":"get","id":"fresh","fields":{}})")
        tally.violate("a new container is served after each wave", fmt::format("wave {}: {}", wave, line));
    }
    tally.add("gate: waves");
  }

  if (!gateDead) {
    sampler.phase("tenants");
    tenantRig tenants{fleet, engine, gate, gatePid, o, base.p, !sanitized};
    logFrom = tenantAttacks(tenants, logFrom);
  }

  double p99Loaded = percentile(loaded, 0.99);
  double ratio = p99Unloaded > 0 ? p99Loaded / p99Unloaded : 0;
  tally.meta("gate.latency_loaded", fmt::format("p50 {:.2f} ms, p99 {:.2f} ms over {} gets; p99 ratio {:.2f}",
                                                percentile(loaded, 0.5), p99Loaded, loaded.size(), ratio));
  if (ratio > 2.0) {
    if (o.enforceLatency)
      tally.violate("healthy consumers' p99 latency within 2x of the unloaded run",
                    fmt::format("p99 {:.2f} ms loaded against {:.2f} ms unloaded", p99Loaded, p99Unloaded));
    else
      tally.meta("gate.latency_note", "ratio above 2 (not enforced in this run)");
  }
  if (confined) tally.meta("gate.oom_kills", std::to_string(confined->oomKills()));
  tally.meta("gate.log_lines", std::to_string(gate.gateLines().size()));
  tally.meta("gate.duration_seconds", fmt::format("{:.0f}", secondsSince(t0)));
  {
    std::ofstream log(o.out + "/gate.log");
    log << gate.stderrText();
  }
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
