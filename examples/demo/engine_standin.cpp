// The demo's stand-in for the container engine's API socket: it answers the container
// inspect call, GET /containers/ID/json, with the file DIR/ID.json (status 200), and every
// other request with 404. One request per connection, as the gate asks.
//
//   zorv-demo-engine SOCKET DIR
//
// It prints "ready" once it listens, and one line per request on standard error.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "examples/lib/store.hpp"
#include "examples/lib/unix_line.hpp"

namespace {

bool safeId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

void serve(int conn, const std::string& dir) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string requestLine = head.substr(0, head.find("\r\n"));
  std::string status = "404 Not Found", body = "{\"message\":\"No such container\"}";
  const std::string prefix = "GET /containers/", suffix = "/json HTTP/1.1";
  if (requestLine.starts_with(prefix) && requestLine.ends_with(suffix) &&
      requestLine.size() > prefix.size() + suffix.size()) {
    std::string id = requestLine.substr(prefix.size(), requestLine.size() - prefix.size() - suffix.size());
    std::string doc;
    if (safeId(id) && example::store::readFile(dir + "/" + id + ".json", doc)) {
      status = "200 OK";
      body = doc;
    }
  }
  std::fprintf(stderr, "engine: %s -> %s\n", requestLine.c_str(), status.c_str());
  std::string response = "HTTP/1.1 " + status +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
  example::unixline::sendAll(conn, response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zorv-demo-engine SOCKET DIR\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string path = argv[1], dir = argv[2];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "zorv-demo-engine: listen %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "zorv-demo-engine: accept: %s\n", std::strerror(errno));
      return 1;
    }
    serve(conn, dir);
    ::close(conn);
  }
}
