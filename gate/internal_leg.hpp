#pragma once
// The internal leg: root host tools push changes to live consumers of an identity.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gate/connection.hpp"
#include "gate/stream.hpp"

namespace gate {

boost::asio::awaitable<void> serveInternal(Connection conn, std::shared_ptr<audience> aud);

}  // namespace gate
