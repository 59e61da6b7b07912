#include "shim/args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "common/json.hpp"

namespace shim {

namespace {

// Index of the element that carries the option's value, and whether it is the joined form.
struct ValueAt {
  std::size_t index;
  bool joined;
};

std::optional<ValueAt> findValue(const Args& args, std::string_view longName,
                                 std::string_view shortName) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if ((a == longName || (!shortName.empty() && a == shortName)) && i + 1 < args.size())
      return ValueAt{i + 1, false};
    if (a.size() > longName.size() && a.starts_with(longName) && a[longName.size()] == '=')
      return ValueAt{i, true};
  }
  return std::nullopt;
}

void writeAll(int fd, std::string_view s) {
  // Partial writes to a terminal or pipe are not retried: the caller is about to exit.
  [[maybe_unused]] auto n = ::write(fd, s.data(), s.size());
}

}  // namespace

std::string argValue(const Args& args, std::string_view longName, std::string_view shortName) {
  auto at = findValue(args, longName, shortName);
  if (!at) return {};
  const std::string& e = args[at->index];
  return at->joined ? e.substr(longName.size() + 1) : e;
}

bool replaceArgValue(Args& args, std::string_view longName, std::string_view shortName,
                     std::string_view value) {
  auto at = findValue(args, longName, shortName);
  if (!at) return false;
  std::string& e = args[at->index];
  if (at->joined) {
    e.resize(longName.size() + 1);
    e += value;
  } else {
    e = value;
  }
  return true;
}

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

void fatal(const Args& args, std::string_view message) {
  std::string line(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);

  std::string logPath = argValue(args, "--log", "");
  if (!logPath.empty()) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (argValue(args, "--log-format", "") == "json") {
        std::timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::string record = logRecord(message, now);
        record += '\n';
        writeAll(fd, record);
      } else {
        writeAll(fd, line);
      }
      ::close(fd);
    }
  }
  ::_exit(1);
}

}  // namespace shim
