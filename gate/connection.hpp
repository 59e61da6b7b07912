// An accepted connection and the strand its tasks run on.
#pragma once
#include <boost/asio/local/stream_protocol.hpp>

namespace gate {
// An accepted Unix-domain connection. Each is created on an io_context that one thread runs, or
// on a strand of its own, so every task of one connection (reader, writer, answer tasks) runs
// on that strand.
using connection = boost::asio::local::stream_protocol::socket;
}  // namespace gate
