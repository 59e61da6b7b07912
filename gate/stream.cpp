// Placeholder until streams land: attest, refuse or hold the admitted connection.
#include "gate/stream.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>

#include "gate/attest.hpp"
#include "gate/log.hpp"

namespace gate {

class audience {};
std::shared_ptr<audience> newAudience() { return std::make_shared<audience>(); }

boost::asio::awaitable<void> serveConsumer(Connection conn,
                                           std::shared_ptr<engineInspector> inspector,
                                           std::shared_ptr<audience>) {
  AttestResult r = co_await attest(conn, *inspector, "se.zorv.config-id");
  if (!r.error.empty()) {
    logf("no identity attested ({}): {}", r.failureClass, r.error);
    co_return;
  }
  char b[4096];
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(boost::asio::buffer(b),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace gate
