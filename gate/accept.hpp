// The gate's listeners and the loops that accept on them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "gate/connection.hpp"

namespace gate {

using listenSocket = boost::asio::local::stream_protocol::acceptor;
using connectionHandler = std::function<boost::asio::awaitable<void>(connection)>;

inline constexpr std::string_view kInternalLegPath = "/run/zorv-config-gate/internal.sock";

// A close-on-exec Unix stream socket bound at `path`, listening with the largest backlog the
// system allows. It neither makes the directory nor removes a file already at the path.
common::result<common::uniqueFd> listenUnix(std::string_view path);

// Descriptors an accept loop leaves free for the tool runs (24 at a time, a handful of pipes
// and a pidfd each) and the attestations under way: a connection that would take one of them
// is closed at once, with a line that names its peer.
inline constexpr std::size_t kDescriptorReserve = 256;
// The pause after an accept that found no descriptor or memory, doubled up to the last.
inline constexpr std::chrono::milliseconds kFirstPause{5};
inline constexpr std::chrono::milliseconds kLastPause{1000};

// Threads that run the gate's io_context.
unsigned poolThreads();

// Accepts for the life of the process; every connection gets a strand of its own and a task
// running `handler`. Running out of descriptors or memory pauses the loop (one log line a
// second at most); any other failure to accept, other than the transient ones, ends the
// process.
boost::asio::awaitable<void> accept(listenSocket& listener, std::string name, connectionHandler handler);

}  // namespace gate
