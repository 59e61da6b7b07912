// Reading runc's command line as runc's own parser reads it, and the fatal exit.
#include "shim/args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include "common/io.hpp"
#include "common/json.hpp"

namespace shim {

namespace {

// runc's own options, as its --help lists them (runc 1.1). A flag either takes a value or is a
// switch; each name of a flag is spelled with one dash or two, a value joined by "=" or given
// as the next element.
struct flagSpec {
  std::string_view names[2];
  bool takesValue;
};

constexpr flagSpec kGlobalFlags[] = {
    {{"debug"}, false},     {{"log"}, true},  {{"log-format"}, true},
    {{"root"}, true},       {{"criu"}, true}, {{"systemd-cgroup"}, false},
    {{"rootless"}, true},   {{"help", "h"}, false}, {{"version", "v"}, false},
};

constexpr flagSpec kCreateFlags[] = {
    {{"bundle", "b"}, true},   {{"console-socket"}, true}, {{"pid-file"}, true},
    {{"no-pivot"}, false},     {{"no-new-keyring"}, false}, {{"preserve-fds"}, true},
    {{"help", "h"}, false},
};

constexpr flagSpec kExecFlags[] = {
    {{"console-socket"}, true}, {{"cwd"}, true},           {{"env", "e"}, true},
    {{"tty", "t"}, false},      {{"user", "u"}, true},     {{"additional-gids", "g"}, true},
    {{"process", "p"}, true},   {{"detach", "d"}, false},  {{"pid-file"}, true},
    {{"process-label"}, true},  {{"apparmor"}, true},      {{"no-new-privs"}, false},
    {{"cap", "c"}, true},       {{"preserve-fds"}, true},  {{"cgroup"}, true},
    {{"ignore-paused"}, false}, {{"help", "h"}, false},
};

struct flagTable {
  const flagSpec* begin;
  const flagSpec* end;

  const flagSpec* find(std::string_view name) const {
    for (const flagSpec* f = begin; f != end; ++f)
      for (std::string_view n : f->names)
        if (!n.empty() && n == name) return f;
    return nullptr;
  }
};

template <std::size_t N>
constexpr flagTable flagSet(const flagSpec (&flags)[N]) {
  return {flags, flags + N};
}

// The element that carries an option's value, and where in it the value begins: 0 for the
// whole element, else just past the "=" of the joined form.
struct valuePlace {
  std::size_t index;
  std::size_t offset;
};

struct parsedLine {
  std::optional<valuePlace> value;  // the last occurrence of the wanted flag
  std::size_t stop = 0;          // position in `order` of the first operand, or its size
  bool ok = true;                // false: runc refuses the command line
  bool runs = true;              // false: help or version is all runc does
};

// The flag parsing runc's command-line library leaves to Go's flag package: flags up to the
// first operand or "--", either dash count, the last occurrence winning.
parsedLine parseFlags(const argList& args, const std::vector<std::size_t>& order, flagTable set,
                  const flagSpec* wanted) {
  parsedLine p;
  std::vector<std::pair<const flagSpec*, std::string_view>> seen;
  std::size_t pos = 0;
  while (pos < order.size()) {
    std::string_view a = args[order[pos]];
    if (a.size() < 2 || a[0] != '-') break;
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++pos;
      break;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.ok = false;
      break;
    }
    const std::size_t eq = name.find('=', 1);
    const flagSpec* flag = set.find(name.substr(0, eq));
    if (!flag) {
      p.ok = false;
      break;
    }
    // Both names of one flag in one line ("-b X --bundle Y") make runc refuse it.
    const std::string_view used = name.substr(0, eq);
    for (const auto& [f, n] : seen)
      if (f == flag && n != used) p.ok = false;
    seen.emplace_back(flag, used);
    ++pos;
    if (!flag->takesValue) {
      if (flag->names[0] == "help" || flag->names[0] == "version") p.runs = false;
      continue;
    }
    valuePlace at{};
    if (eq != std::string_view::npos) {
      at = {order[pos - 1], dashes + eq + 1};
    } else if (pos < order.size()) {
      at = {order[pos], 0};
      ++pos;
    } else {
      p.ok = false;
      break;
    }
    if (flag == wanted) p.value = at;
  }
  p.stop = pos;
  return p;
}

// Whether the library counts the element as one of the command's flags when it moves flags
// ahead of operands.
bool looksLikeFlag(flagTable set, std::string_view a) {
  if (a == "-" || a == "--" || !a.starts_with('-')) return false;
  if (a.starts_with("--")) {
    a.remove_prefix(2);
    if (a.starts_with('-')) a.remove_prefix(1);
  } else {
    a.remove_prefix(1);
  }
  return set.find(a.substr(0, a.find('='))) != nullptr;
}

// Create's flags may follow its operand: runc's command-line library moves each flag, and the
// element after one written without "=", ahead of the operands; "--" ends the moving.
std::vector<std::size_t> flagsFirst(const argList& args, const std::vector<std::size_t>& rest,
                                    flagTable set) {
  std::vector<std::size_t> flags, operands;
  bool valueMayFollow = false;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    std::string_view a = args[rest[k]];
    if (valueMayFollow && !looksLikeFlag(set, a)) {
      valueMayFollow = false;
      flags.push_back(rest[k]);
    } else if (a == "--") {
      // The "--" goes in front of the operands seen so far, the rest after them unmoved.
      std::vector<std::size_t> tail{rest[k]};
      tail.insert(tail.end(), operands.begin(), operands.end());
      for (std::size_t j = k + 1; j < rest.size(); ++j) tail.push_back(rest[j]);
      operands.swap(tail);
      break;
    } else if (looksLikeFlag(set, a)) {
      flags.push_back(rest[k]);
      valueMayFollow = a.find('=') == std::string_view::npos;
    } else {
      operands.push_back(rest[k]);
    }
  }
  flags.insert(flags.end(), operands.begin(), operands.end());
  return flags;
}

std::string_view bare(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return name;
}

// Where runc itself takes the option's value from: a global option before the command, a
// command option among that command's own.
std::optional<valuePlace> findValue(const argList& args, std::string_view longName) {
  const std::string_view name = bare(longName);
  std::vector<std::size_t> order(args.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

  const flagTable global = flagSet(kGlobalFlags);
  if (const flagSpec* wanted = global.find(name)) return parseFlags(args, order, global, wanted).value;

  parsedLine top = parseFlags(args, order, global, nullptr);
  if (!top.ok || !top.runs || top.stop >= order.size()) return std::nullopt;
  const std::size_t command = order[top.stop];
  std::vector<std::size_t> rest(order.begin() + static_cast<std::ptrdiff_t>(command) + 1,
                                order.end());
  // runc refuses a create without exactly one operand (the container id) before it looks at
  // any option. An exec's operands are judged by the exec itself (its last argument).
  flagTable set{};
  bool oneOperand = false;
  if (args[command] == "create") {
    set = flagSet(kCreateFlags);
    rest = flagsFirst(args, rest, set);
    oneOperand = true;
  } else if (args[command] == "exec") {
    set = flagSet(kExecFlags);
  } else {
    return std::nullopt;
  }
  const flagSpec* wanted = set.find(name);
  if (!wanted) return std::nullopt;
  parsedLine p = parseFlags(args, rest, set, wanted);
  const std::size_t operands = rest.size() - p.stop;
  if (!p.ok || !p.runs || (oneOperand && operands != 1)) return std::nullopt;
  return p.value;
}

}  // namespace

std::string argValue(const argList& args, std::string_view longName, std::string_view) {
  auto at = findValue(args, longName);
  if (!at) return {};
  return args[at->index].substr(at->offset);
}

bool replaceArgValue(argList& args, std::string_view longName, std::string_view,
                     std::string_view value) {
  auto at = findValue(args, longName);
  if (!at) return false;
  std::string& e = args[at->index];
  e.resize(at->offset);
  e += value;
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

void fatal(const argList& args, std::string_view message) {
  // Standard error may be a pipe nobody reads any more; the runtime log must still get the
  // record and the exit status must still be 1. Nothing is started after this.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line(message);
  line += '\n';
  // A failed write has no one left to tell: the exit status still says it.
  (void)common::writeAll(STDERR_FILENO, line);

  std::string logPath = argValue(args, "--log", "");
  if (!logPath.empty()) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (argValue(args, "--log-format", "") == "json") {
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
