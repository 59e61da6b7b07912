// The entry of a connection on the gate socket: attested, seated in its container's share, then
// run as a stream.
#pragma once
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/accept.hpp"
#include "gate/connection.hpp"
#include "gate/container_shares.hpp"
#include "gate/inspector.hpp"
#include "gate/stream.hpp"

namespace gate {

// Entry for one accepted gate-socket connection; returns when it is refused or its stream has
// been handed to a reader task of its own. The judgement is settled once the peer has been
// attested. The connection holds a seat in its container's share of `shares` while it lasts;
// `limits` are every stream's.
boost::asio::awaitable<void> serveConsumer(connection conn, judgement judged,
                                           std::shared_ptr<const engineInspectors> inspectors,
                                           std::shared_ptr<audience> aud,
                                           std::shared_ptr<containerShares> shares,
                                           std::shared_ptr<const streamLimits> limits);

void refuseUnattested(connection& conn, std::string_view failureClass, std::string_view error);

}  // namespace gate
