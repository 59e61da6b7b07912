#pragma once
// Consumer streams and the audience, the registry of live streams by identity.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gate/connection.hpp"
#include "gate/inspector.hpp"

namespace gate {

class audience;
std::shared_ptr<audience> newAudience();

// Entry for one accepted gate-socket connection; returns when it is refused or its stream ends.
boost::asio::awaitable<void> serveConsumer(Connection conn,
                                           std::shared_ptr<engineInspector> inspector,
                                           std::shared_ptr<audience> aud);

}  // namespace gate
