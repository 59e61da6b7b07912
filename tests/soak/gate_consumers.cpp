// The gate soak's consumers.
#include "tests/soak/gate_consumers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "tests/kit/gate_rig.hpp"
#include "tests/kit/io.hpp"

namespace soak {
namespace {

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


std::mutex gateEndsM;
std::vector<gateEnd> gateEnds;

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

std::mutex recordsM;
std::vector<streamRecord> records;
std::mutex deliveriesM;
std::vector<pushDelivery> deliveries;
std::mutex latencyM;
std::vector<double> latencies;  // probe round trips of the current phase, ms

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

}  // namespace

std::vector<gateEnd> takeGateEnds() {
  std::vector<gateEnd> ends;
  std::lock_guard l(gateEndsM);
  ends.swap(gateEnds);
  return ends;
}

void recordDelivery(const pushDelivery& d) {
  std::lock_guard l(deliveriesM);
  deliveries.push_back(d);
}

std::vector<double> takeLatencies() {
  std::lock_guard l(latencyM);
  return std::exchange(latencies, {});
}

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

class consumerLoop::impl {
 public:
  impl(consumerFleet& fleet, const soakOptions& o) : fleet_(fleet), o_(o) {}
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

consumerLoop::consumerLoop(consumerFleet& fleet, const soakOptions& o) : impl_(std::make_unique<impl>(fleet, o)) {}
consumerLoop::~consumerLoop() = default;
void consumerLoop::addConsumer(benchContainer& c, consumerRole role, int index) { impl_->addConsumer(c, role, index); }
void consumerLoop::start() { impl_->start(); }
void consumerLoop::stop() { impl_->stop(); }

}  // namespace soak
