// Gate log lines, each one write(2) on standard error.
#include "gate/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "common/io.hpp"

namespace gate {

namespace {
constexpr std::string_view kPrefix = "zorv-config-gate: ";

std::string compose(std::string_view message) {
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line.append(kPrefix).append(message).push_back('\n');
  return line;
}
}  // namespace

void logLine(std::string_view message) { common::writeAll(STDERR_FILENO, compose(message)); }

void fatalLine(std::string_view message) {
  common::writeAll(STDERR_FILENO, compose(message));
  ::_exit(1);
}

std::string_view errKind(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // Compared as conditions, so a code of any category that means the same condition counts.
  if (ec == errc::timed_out || ec == boost::beast::error::timeout) return "timeout";
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) return "EOF";
  if (ec == errc::connection_reset || ec == errc::broken_pipe) return "connection-reset";
  return "other";
}

}  // namespace gate
