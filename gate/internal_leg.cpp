// Placeholder until the internal leg lands: the peer check only.
#include "gate/internal_leg.hpp"

#include "gate/attest.hpp"
#include "gate/log.hpp"

namespace gate {

boost::asio::awaitable<void> serveInternal(Connection conn, std::shared_ptr<audience>) {
  std::string err = authorizeInternalPeer(conn);
  if (!err.empty()) logf("internal leg refused a peer: {}", err);
  co_return;
}

}  // namespace gate
