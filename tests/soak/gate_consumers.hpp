// The gate soak's consumers: the containers they connect from, the poll loops that run them
// (load, churn and probes), and what they saw, for the verdicts on the gate's lines and on the
// pushed deliveries.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/kit/gate_process.hpp"
#include "tests/kit/peer.hpp"
#include "tests/soak/gate_engine.hpp"
#include "tests/soak/gate_shared.hpp"

namespace soak {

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

// ---- what the consumers saw --------------------------------------------------------------------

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
// The streams the gate ended since the last call.
std::vector<gateEnd> takeGateEnds();
// The gate whose lines the consumers count when they see an end.
inline const kit::gateProcess* gateUnderTest = nullptr;

struct pushDelivery {
  std::string identity;
  long seq;
  steadyClock::time_point sentAt, answeredAt;
};
void recordDelivery(const pushDelivery& d);

// The probes' round trips since the last call, ms.
std::vector<double> takeLatencies();

// Every delivery must have reached every reading stream of its identity that was admitted
// before it was sent and that got the reply to a request sent after the gate answered it: the
// gate queued the pushed line before it read that request, so before its reply. (How long a
// line waits in a queue is no fact: on a slow machine it may wait past a churner's hang-up.)
void checkDeliveries();

// ---- consumers -------------------------------------------------------------------------------

enum class consumerRole { load, churn, probe };

// One poll loop over a group of consumers; connects happen on a thread of their own, since a
// connect can wait in the gate's backlog and this loop must keep reading meanwhile.
class consumerLoop {
 public:
  consumerLoop(consumerFleet& fleet, const soakOptions& o);
  ~consumerLoop();
  void addConsumer(benchContainer& c, consumerRole role, int index);
  void start();
  void stop();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace soak
