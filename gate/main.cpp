// zorv-config-gate: socket-activated; containers on the activated socket, host tools on the
// internal leg. Runs until a fatal failure or until it is killed.
#include <malloc.h>
#include <sys/resource.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/os_error.hpp"
#include "gate/accept.hpp"
#include "gate/activation.hpp"
#include "gate/attest.hpp"
#include "gate/consumer.hpp"
#include "gate/container_shares.hpp"
#include "gate/containerd_inspector.hpp"
#include "gate/inspector.hpp"
#include "gate/internal_leg.hpp"
#include "gate/log.hpp"
#include "gate/stream.hpp"
#include "gate/tool_pool.hpp"

namespace asio = boost::asio;

namespace {

// The default soft limit would leave a thousand connections; the accept loops keep a reserve
// of the limit for tool runs and the internal leg.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Request lines and tool outputs of megabytes come and go. Left to itself the allocator raises
// its mmap threshold after the first such buffer is freed and keeps every later one in its
// heaps, so a burst of large lines stays resident long after their connections ended. A fixed
// threshold gives each large buffer its own mapping, returned to the system when it is freed.
void returnLargeBuffers() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

gate::listenSocket takeOver(asio::io_context& ioc, common::uniqueFd fd, const char* context) {
  gate::listenSocket listener(ioc);
  boost::system::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) gate::fatalf("{}: {}", context, common::errnoText(ec.value()));
  fd.release();
  return listener;
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  returnLargeBuffers();
  auto activated = gate::activationListener(3);
  if (!activated)
    gate::fatalf("no listening socket (run via zorv-config-gate.socket): {}", activated.error());

  auto internal = gate::listenUnix(gate::kInternalLegPath);
  if (!internal) gate::fatalf("cannot listen on the internal leg: {}", internal.error());

  // After descriptor 3 has been judged (a worker's descriptor must never stand in for a closed
  // one) and before any connection: each worker keeps low descriptor numbers for its children's
  // pipes, so that starting a child never copies the table of thousands of connections. Never
  // destroyed: its workers may be watching children while the process exits.
  gate::toolPool& tools = *new gate::toolPool(gate::kToolWorkers);

  // The live streams by identity, and the numbers of the lines pushed to them.
  std::shared_ptr<gate::audience> audience = gate::newAudience();
  // Every container's share of what the gate holds, and one block of limits for every stream.
  auto shares = std::make_shared<gate::containerShares>();
  gate::streamLimits limits;
  limits.runner.pool = &tools;
  auto consumerLimits = std::make_shared<const gate::streamLimits>(std::move(limits));
  // The inspectors hold nothing of a connection; only containerd's keeps a channel, shared by
  // every attestation.
  auto inspectors = std::make_shared<const gate::engineInspectors>(gate::engineInspectors{
      std::make_shared<gate::dockerInspector>(std::string(gate::kDockerSocket)),
      std::make_shared<gate::podmanInspector>(std::string(gate::kPodmanSocket)),
      std::make_shared<gate::containerdInspector>(std::string(gate::kContainerdSocket),
                                                  std::string(gate::kContainerdNamespace))});

  // The listeners and their accept loops on the first io thread; the connections spread over all.
  gate::ioThreads io;
  asio::io_context& ioc = io[0];
  gate::listenSocket gateListener = takeOver(ioc, std::move(*activated),
      "no listening socket (run via zorv-config-gate.socket): the activated descriptor is not a "
      "listening socket");
  gate::listenSocket internalListener =
      takeOver(ioc, std::move(*internal), "cannot listen on the internal leg");

  // Tenants' connections stop short of the internal leg's own reserve and are judged 64 at a
  // time; the internal leg waits in its backlog rather than refuse a root tool.
  gate::acceptLimits internalLimits;
  internalLimits.waitAtReserve = true;
  gate::acceptLimits tenantLimits;
  tenantLimits.internalReserve = gate::kInternalReserve;
  tenantLimits.judging = gate::kJudgingAtOnce;
  asio::co_spawn(ioc,
                 gate::accept(internalListener, "internal leg",
                              // The judgement stays in the frame: the connection is counted
                              // until it is served.
                              [audience](gate::connection conn,
                                         gate::judgement held) -> asio::awaitable<void> {
                                gate::judgement whileServed = std::move(held);
                                co_await gate::serveInternal(std::move(conn), audience);
                              },
                              internalLimits, &io),
                 asio::detached);
  asio::co_spawn(ioc,
                 gate::accept(gateListener, "gate socket",
                              [audience, inspectors, shares, consumerLimits](
                                  gate::connection conn, gate::judgement judged) {
                                return gate::serveConsumer(std::move(conn), std::move(judged),
                                                           inspectors, audience, shares,
                                                           consumerLimits);
                              },
                              tenantLimits, &io),
                 asio::detached);
  io.run();
  return 1;
}
