// Writing on a connection against a deadline (Asio 1.81 has no cancel_after: race a timer).
#include "gate/deadline_write.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace gate {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<boost::system::error_code> writeBefore(connection& conn, asio::const_buffer bytes,
                                                       timer& deadline) {
  auto done = co_await (asio::async_write(conn, bytes) || deadline.async_wait());
  co_return done.index() == 0 ? std::get<0>(std::get<0>(done))
                              : boost::system::error_code(asio::error::timed_out);
}

}  // namespace gate
