// The internal leg: root host tools push changes to live consumers of an identity.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/attest.hpp"
#include "gate/connection.hpp"
#include "gate/stream.hpp"

namespace gate {

// The peer check of an internal-leg connection: no failure admits the peer.
using peerCheck = common::status (*)(connection&);

struct internalLimits {
  internalLimits() = default;  // not an aggregate: see streamLimits
  std::chrono::steady_clock::duration replyDeadline = std::chrono::seconds(30);
  // Component tests stand in for the kernel's credentials here; the gate keeps the default.
  peerCheck checkPeer = authorizeInternalPeer;
};

struct compositionFailed {
  std::string writer;
};

struct internalMessage {
  std::string deliver;
  std::optional<std::string> payload;  // raw JSON text, null included
  std::optional<compositionFailed> composition_failed;
};

// Nothing when the line is not one JSON object (or null) of the right member types.
std::optional<internalMessage> decodeInternalMessage(std::string_view line);

// Serves one line and writes its answer; false when the connection is to be closed. The
// connection, the audience and the line are the caller's and must outlive the answer.
boost::asio::awaitable<bool> answerInternal(connection& conn, audience& aud,
                                            std::string_view line, internalLimits limits);

boost::asio::awaitable<void> serveInternal(connection conn, std::shared_ptr<audience> aud,
                                           internalLimits limits = {});

}  // namespace gate
