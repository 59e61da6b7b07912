// The gate soak's attackers during a wave.
#include "tests/soak/gate_attacks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/gate_rig.hpp"
#include "tests/kit/io.hpp"

namespace soak {
namespace {

// Reads what the gate sends back within the span: a line, a close, or nothing.
kit::readResult replyOrClose(int fd, millis span) { return kit::readLine(fd, span); }

}  // namespace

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
    recordDelivery(d);
    next += std::chrono::duration_cast<steadyClock::duration>(interval);
    if (next > steadyClock::now()) std::this_thread::sleep_until(next);
    else next = steadyClock::now();
  }
}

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

void brokenEngines(consumerFleet& fleet, const std::vector<benchContainer*>& chaos, std::atomic<bool>& stop) {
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
}

void connectionFlood(waveRig& w, benchContainer& connFlood, std::atomic<bool>& stop) {
  int want = kConnLimit + (w.o.consumers >= 200 ? 76 : 26);
  auto fds = flood(w.fleet, connFlood, want, stop);
  tally.add("attacks: connections of the connection flood", static_cast<long>(fds.size()));
  for (int i = 0; i < 150 && w.engine.calls(connFlood.id) < static_cast<long>(fds.size()); ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  std::size_t open = stillOpen(fds);
  tally.add("attacks: connection flood connections left open by the gate", static_cast<long>(open));
  if (open > static_cast<std::size_t>(kConnLimit))
    tally.violate("one container holds at most 1,024 connections",
                  fmt::format("{} of {} connections of one container still open", open, fds.size()),
                  static_cast<long>(open - kConnLimit));
}

void unfinishedLines(waveRig& w, benchContainer& hoarder) {
  memoryAttackActive = true;
  std::this_thread::sleep_for(1s);  // lets a big output in flight finish
  w.sampler.resetPeak();
  std::string parked(8 * 1024 * 1024 - 1, 'm');
  parked[0] = '{';
  std::vector<uniqueFd> fds;
  for (int i = 0; i < w.o.memConns && !gateDead; ++i) {
    uniqueFd fd = w.fleet.connect(hoarder);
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
  long grown = w.sampler.peakRss() - w.baseRss;
  tally.meta(fmt::format("gate.memory_attack_wave_{}", w.wave),
             fmt::format("{} connections, gate resident grew by {} MiB at its peak", fds.size(), grown / 1024));
  // The budget is 64 MiB of unfinished input; a growing buffer may hold up to twice what it
  // carries, and the rest of the load gets some room besides.
  if (grown > 160 * 1024 && !w.sanitized)
    tally.violate("buffered unfinished input stays within the per-container budget",
                  fmt::format("{} connections parked {} MiB; gate resident grew by {} MiB", fds.size(),
                              fds.size() * 8, grown / 1024));
  fds.clear();
  memoryAttackActive = false;
}

void descriptorFlood(waveRig& w, const std::vector<benchContainer*>& flooders, stretchFacts& facts) {
  fdFloodActive = true;
  facts.fdFlood = true;
  std::atomic<bool> release{false};
  std::vector<std::vector<uniqueFd>> held(flooders.size());
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < flooders.size(); ++i)
    ts.emplace_back([&, i] { held[i] = flood(w.fleet, *flooders[i], 1000, release); });
  auto until = steadyClock::now() + 15s;
  while (!gateDead && steadyClock::now() < until &&
         kit::factsOf(w.gatePid).fds + 16 < static_cast<std::size_t>(w.o.fdLimit))
    std::this_thread::sleep_for(100ms);
  tally.add("attacks: descriptor table floods");
  tally.meta(fmt::format("gate.fd_flood_wave_{}", w.wave),
             gateDead ? std::string("the gate died") : fmt::format("gate reached {} descriptors", kit::factsOf(w.gatePid).fds));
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

}  // namespace soak
