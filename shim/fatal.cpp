// The fatal exit: standard error, the runtime log's record in runc's text or JSON form, status 1.
#include "shim/fatal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/io.hpp"
#include "common/json.hpp"

namespace shim {

std::string formatLogTime(const std::timespec& t) {
  std::tm tm{};
  ::gmtime_r(&t.tv_sec, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s(buf, static_cast<std::size_t>(n));
  if (t.tv_nsec > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(t.tv_nsec));
    while (n > 1 && buf[n - 1] == '0') --n;
    s.append(buf, static_cast<std::size_t>(n));
  }
  s += 'Z';
  return s;
}

std::string logRecord(std::string_view message, const std::timespec& t) {
  std::string out = R"({"level":"error","msg":)";
  common::json::appendString(out, message);
  out += R"(,"time":)";
  common::json::appendString(out, formatLogTime(t));
  out += '}';
  return out;
}

void fatal(const argList& args, std::string_view message) {
  // Standard error may be a pipe nobody reads any more; the runtime log must still get the
  // record and the exit status must still be 1. Nothing is started after this.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line(message);
  line += '\n';
  // A failed write has no one left to tell: the exit status still says it.
  (void)common::writeAll(STDERR_FILENO, line);

  std::string logPath = argValue(args, "--log");
  if (!logPath.empty()) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (argValue(args, "--log-format") == "json") {
        std::timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::string record = logRecord(message, now);
        record += '\n';
        (void)common::writeAll(fd, record);
      } else {
        (void)common::writeAll(fd, line);
      }
      ::close(fd);
    }
  }
  ::_exit(1);
}

}  // namespace shim
