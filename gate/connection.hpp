// An accepted connection and the strand its tasks run on, and the gate's other awaited I/O
// objects. Each completes an awaited operation as a tuple, the error first, rather than throw:
// `auto [ec, n] = co_await conn.async_read_some(buffer);`.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gate {
// The completion token the gate's I/O objects default to.
using awaitTuple = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

// An accepted Unix-domain connection. Each is created on an io_context that one thread runs, or
// on a strand of its own, so every task of one connection (reader, writer, answer tasks) runs
// on that strand.
using connection = awaitTuple::as_default_on_t<boost::asio::local::stream_protocol::socket>;

using timer = awaitTuple::as_default_on_t<boost::asio::steady_timer>;
}  // namespace gate
