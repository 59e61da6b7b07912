// The consumer entry: attestation, the container's seat, and the stream that follows.
#include "gate/consumer.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/identity.hpp"
#include "common/log_quote.hpp"
#include "gate/attest.hpp"
#include "gate/log.hpp"

namespace gate {

namespace asio = boost::asio;
using common::logQuote;

void refuseUnattested(connection& conn, std::string_view failureClass, std::string_view error) {
  logf("no identity attested ({}): {}", failureClass, error);
  boost::system::error_code ignored;
  conn.close(ignored);
}

asio::awaitable<void> serveConsumer(connection conn, judgement judged,
                                    std::shared_ptr<const engineInspectors> inspectors,
                                    std::shared_ptr<audience> aud,
                                    std::shared_ptr<containerShares> shares,
                                    std::shared_ptr<const streamLimits> limits) {
  attestResult attested = co_await attest(conn, *inspectors, common::kConfigIdKey);
  judged.settle();
  if (!attested) {
    refuseUnattested(conn, attested.fault().failureClass, attested.error());
    co_return;
  }
  admission& r = *attested;
  // The seat is held until the reader has ended, that is until the connection is closed.
  std::unique_ptr<containerSeat> seat = shares->seat(r.containerId);
  if (!seat) {
    logf("identity={} refusing the connection: container {} holds {} connections already, its "
         "limit",
         logQuote(r.identity), r.containerId.substr(0, 12), shares->limits().connections);
    boost::system::error_code ignored;
    conn.close(ignored);
    co_return;
  }
  // The reader goes on as a task of its own, with the seat and the judgement; this task, and
  // what attestation left in its frame, ends here.
  auto ex = co_await asio::this_coro::executor;
  auto s = newStream(std::move(conn), std::move(r.identity), aud, ex, std::move(limits),
                     seat->share());
  aud->add(s);
  asio::co_spawn(ex, s->read(s, std::move(seat), std::move(judged)), asio::detached);
}

}  // namespace gate
