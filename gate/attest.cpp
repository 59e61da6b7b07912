// Placeholder until attestation lands.
#include "gate/attest.hpp"

namespace gate {

boost::asio::awaitable<AttestResult> attest(Connection&, engineInspector&, std::string_view) {
  co_return AttestResult{"", "failed", "attestation is not built yet"};
}

std::string authorizeInternalPeer(Connection&) { return "attestation is not built yet"; }

}  // namespace gate
