#include "gate/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace gate {

namespace {
constexpr std::string_view kPrefix = "zorv-config-gate: ";

void writeAll(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string compose(std::string_view message) {
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line.append(kPrefix).append(message).push_back('\n');
  return line;
}
}  // namespace

void logLine(std::string_view message) { writeAll(compose(message)); }

void fatalLine(std::string_view message) {
  writeAll(compose(message));
  ::_exit(1);
}

std::string_view errKind(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::timed_out || ec == boost::beast::error::timeout) return "timeout";
  if (ec == ae::eof) return "EOF";
  if (ec == ae::connection_reset || ec == ae::broken_pipe) return "connection-reset";
  return "other";
}

}  // namespace gate
