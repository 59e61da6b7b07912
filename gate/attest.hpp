#pragma once
// Who is at the other end of a connection, from facts the peer cannot choose.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/connection.hpp"
#include "gate/inspector.hpp"

namespace gate {

struct AttestResult {
  std::string identity;      // set on success
  std::string failureClass;  // "failed" or "refused" on failure
  std::string error;         // the message on failure
};

// Admits consumers on the gate socket (annotation key "se.zorv.config-id").
boost::asio::awaitable<AttestResult> attest(Connection& conn, engineInspector& inspector,
                                            std::string_view key);

// Admits host tools on the internal leg: root, outside any container. Empty when admitted.
std::string authorizeInternalPeer(Connection& conn);

}  // namespace gate
