// Writing on a connection against a deadline: the write races an armed timer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "gate/connection.hpp"

namespace gate {

// Writes all of `bytes` unless `deadline`, already armed by the caller, fires first; then the
// error is timed_out and the write is cancelled. The caller checks that the connection is open
// first: on a closed one the write fails at once, before the race can say why.
boost::asio::awaitable<boost::system::error_code> writeBefore(connection& conn,
                                                              boost::asio::const_buffer bytes,
                                                              timer& deadline);

}  // namespace gate
