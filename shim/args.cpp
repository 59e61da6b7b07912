// Reading runc's command line as runc's own parser reads it.
#include "shim/args.hpp"

#include <array>
#include <cstdint>
#include <numeric>

namespace shim {

namespace {

// How runc's parser checks an option's value: a switch takes none or a boolean joined by "=",
// a number must read as the integer type runc stores it in, text is taken as it stands.
enum class valueKind { none, text, integer, decimalList };

// runc's own options, as its --help lists them (runc 1.1); the number kinds are those of the
// flag types behind them. Each name of a flag is spelled with one dash or two, a value joined
// by "=" or given as the next element.
struct flagSpec {
  std::string_view names[2];
  valueKind kind;
};

constexpr auto kNone = valueKind::none;
constexpr auto kText = valueKind::text;

constexpr flagSpec kGlobalFlags[] = {
    {{"debug"}, kNone},     {{"log"}, kText},  {{"log-format"}, kText},
    {{"root"}, kText},      {{"criu"}, kText}, {{"systemd-cgroup"}, kNone},
    {{"rootless"}, kText},  {{"help", "h"}, kNone}, {{"version", "v"}, kNone},
};

constexpr flagSpec kCreateFlags[] = {
    {{"bundle", "b"}, kText},  {{"console-socket"}, kText}, {{"pid-file"}, kText},
    {{"no-pivot"}, kNone},     {{"no-new-keyring"}, kNone},
    {{"preserve-fds"}, valueKind::integer},                 {{"help", "h"}, kNone},
};

constexpr flagSpec kRunFlags[] = {
    {{"bundle", "b"}, kText},  {{"console-socket"}, kText}, {{"detach", "d"}, kNone},
    {{"keep"}, kNone},         {{"pid-file"}, kText},       {{"no-subreaper"}, kNone},
    {{"no-pivot"}, kNone},     {{"no-new-keyring"}, kNone}, {{"preserve-fds"}, valueKind::integer},
    {{"help", "h"}, kNone},
};

constexpr flagSpec kExecFlags[] = {
    {{"console-socket"}, kText}, {{"cwd"}, kText},          {{"env", "e"}, kText},
    {{"tty", "t"}, kNone},       {{"user", "u"}, kText},
    {{"additional-gids", "g"}, valueKind::decimalList},
    {{"process", "p"}, kText},   {{"detach", "d"}, kNone},  {{"pid-file"}, kText},
    {{"process-label"}, kText},  {{"apparmor"}, kText},     {{"no-new-privs"}, kNone},
    {{"cap", "c"}, kText},       {{"preserve-fds"}, valueKind::integer},
    {{"cgroup"}, kText},         {{"ignore-paused"}, kNone}, {{"help", "h"}, kNone},
};

constexpr std::size_t kMaxFlags = 17;
static_assert(std::size(kExecFlags) <= kMaxFlags && std::size(kGlobalFlags) <= kMaxFlags &&
              std::size(kCreateFlags) <= kMaxFlags && std::size(kRunFlags) <= kMaxFlags);

struct flagTable {
  const flagSpec* begin = nullptr;
  const flagSpec* end = nullptr;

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

constexpr std::string_view kCommands[] = {
    "checkpoint", "create", "delete", "events", "exec",    "features", "kill",   "list",  "pause",
    "ps",         "restore", "resume", "run",   "spec",    "start",    "state",  "update",
};

// The commands whose own options the shim reads. runc's command-line library moves create's
// and run's flags ahead of their operands but leaves exec's where they stand, since what
// follows exec's container id is the command to run there.
struct commandSpec {
  std::string_view name;
  flagTable flags;
  bool flagsAnywhere;
  bool oneOperand;  // else at least one
};

constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};

constexpr commandSpec kReadCommands[] = {
    {"create", flagSet(kCreateFlags), true, true},
    {"run", flagSet(kRunFlags), true, true},
    {"exec", flagSet(kExecFlags), false, false},
};

// The spellings Go's flag package takes for a switch's value (strconv.ParseBool).
bool readBool(std::string_view s, bool& out) {
  for (bool value : {true, false})
    for (std::string_view v : value ? kTrue : kFalse)
      if (s == v) {
        out = value;
        return true;
      }
  return false;
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for "_" between digits in a number with a base prefix allowed.
bool underscoresFit(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether Go's strconv.ParseInt(s, base, 64) takes the text, with base 0 (prefixes and "_"
// allowed) when `prefixed`, else base 10.
bool readsAsInt64(std::string_view s, bool prefixed) {
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const std::string_view digits0 = s;
  unsigned base = 10;
  if (prefixed && s[0] == '0') {
    const char mark = s.size() >= 3 ? lower(s[1]) : '\0';
    base = mark == 'b' ? 2 : mark == 'x' ? 16 : 8;
    s.remove_prefix(mark == 'b' || mark == 'o' || mark == 'x' ? 2 : 1);
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base || n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  if (underscores && !underscoresFit(digits0)) return false;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  return negative ? n <= limit : n < limit;
}

bool valueFits(valueKind kind, std::string_view v) {
  switch (kind) {
    case valueKind::integer: return readsAsInt64(v, true);
    case valueKind::decimalList: return readsAsInt64(v, false);
    default: return true;
  }
}

// The element that carries an option's value, and where in it the value begins: 0 for the
// whole element, else just past the "=" of the joined form.
struct valuePlace {
  std::size_t index;
  std::size_t offset;
};

struct flagSeen {
  std::string_view name;             // the name it was first given by; empty: not given
  std::optional<valuePlace> value;   // its last value
  bool on = false;                   // a switch's last setting
};

struct parsedFlags {
  bool ok = true;        // false: runc refuses the line
  std::size_t stop = 0;  // position in the parsed order of the first operand, or its size
  std::array<flagSeen, kMaxFlags> seen{};

  const flagSeen& of(flagTable set, std::string_view name) const {
    return seen[static_cast<std::size_t>(set.find(name) - set.begin)];
  }
};

// The parsing runc's command-line library leaves to Go's flag package: flags up to the first
// operand or "--", either dash count, the last occurrence winning, values checked by type;
// two names of one flag in one line ("-b X --bundle Y") refused.
parsedFlags parseFlags(const argList& args, const std::vector<std::size_t>& order,
                       flagTable set) {
  parsedFlags p;
  auto refuse = [&p] {
    p.ok = false;
    return p;
  };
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
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse();
    const std::size_t eq = name.find('=', 1);
    const std::string_view used = name.substr(0, eq);
    const flagSpec* flag = set.find(used);
    if (!flag) return refuse();
    flagSeen& s = p.seen[static_cast<std::size_t>(flag - set.begin)];
    if (s.name.empty())
      s.name = used;
    else if (s.name != used)
      return refuse();
    ++pos;
    if (flag->kind == valueKind::none) {
      bool on = true;
      if (eq != std::string_view::npos && !readBool(name.substr(eq + 1), on)) return refuse();
      s.on = on;
      continue;
    }
    valuePlace at{};
    if (eq != std::string_view::npos) {
      at = {order[pos - 1], dashes + eq + 1};
    } else if (pos < order.size()) {
      at = {order[pos], 0};
      ++pos;
    } else {
      return refuse();
    }
    if (!valueFits(flag->kind, std::string_view(args[at.index]).substr(at.offset))) return refuse();
    s.value = at;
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

// runc's command-line library moves each of the command's flags, and the element after one
// written without "=", ahead of the operands; "--" ends the moving.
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

// How far runc gets with a line, and what it takes from it.
struct lineReading {
  parsedFlags globals;
  bool globalsOk = false;        // runc gets as far as opening its log
  std::string_view command;      // the command runc carries out; empty: none
  const commandSpec* read = nullptr;  // set for create, exec and run
  parsedFlags own;               // their own options
  std::size_t operand = 0;       // index in the list of their first operand
};

lineReading readLine(const argList& args) {
  lineReading r;
  std::vector<std::size_t> order(args.size());
  std::iota(order.begin(), order.end(), std::size_t{0});

  const flagTable global = flagSet(kGlobalFlags);
  r.globals = parseFlags(args, order, global);
  // Help and version are all runc does then; its log format is checked before the log is
  // opened, and a format it does not know ends the run there.
  if (!r.globals.ok || r.globals.of(global, "help").on || r.globals.of(global, "version").on)
    return r;
  if (auto at = r.globals.of(global, "log-format").value) {
    std::string_view format = std::string_view(args[at->index]).substr(at->offset);
    if (!format.empty() && format != "text" && format != "json") return r;
  }
  r.globalsOk = true;

  const std::size_t at = r.globals.stop;
  if (at >= args.size()) return r;
  std::string_view name;
  for (std::string_view c : kCommands)
    if (args[at] == c) name = c;
  const commandSpec* read = nullptr;
  for (const commandSpec& c : kReadCommands)
    if (c.name == name) read = &c;
  if (!read) {
    r.command = name;
    return r;
  }

  std::vector<std::size_t> rest(order.begin() + static_cast<std::ptrdiff_t>(at) + 1, order.end());
  if (read->flagsAnywhere) rest = flagsFirst(args, rest, read->flags);
  parsedFlags own = parseFlags(args, rest, read->flags);
  if (!own.ok || own.of(read->flags, "help").on) return r;
  // runc counts the operands first, and then refuses an empty container id.
  const std::size_t operands = rest.size() - own.stop;
  if (read->oneOperand ? operands != 1 : operands < 1) return r;
  if (args[rest[own.stop]].empty()) return r;
  r.command = name;
  r.read = read;
  r.own = own;
  r.operand = rest[own.stop];
  return r;
}

std::string_view bare(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return name;
}

// Where runc itself takes the option's value from: a global option before the command, a
// command option among that command's own.
std::optional<valuePlace> findValue(const argList& args, std::string_view longName) {
  const std::string_view name = bare(longName);
  const flagTable global = flagSet(kGlobalFlags);
  const lineReading r = readLine(args);
  if (global.find(name)) {
    if (!r.globalsOk) return std::nullopt;
    return r.globals.of(global, name).value;
  }
  if (!r.read || !r.read->flags.find(name)) return std::nullopt;
  return r.own.of(r.read->flags, name).value;
}

}  // namespace

std::string_view findSubcommand(const argList& args) { return readLine(args).command; }

std::string argValue(const argList& args, std::string_view longName) {
  return givenValue(args, longName).value_or(std::string());
}

std::optional<std::string> givenValue(const argList& args, std::string_view longName) {
  auto at = findValue(args, longName);
  if (!at) return std::nullopt;
  return args[at->index].substr(at->offset);
}

std::string containerId(const argList& args) {
  const lineReading r = readLine(args);
  if (!r.read) return {};
  return args[r.operand];
}

bool replaceArgValue(argList& args, std::string_view longName, std::string_view value) {
  auto at = findValue(args, longName);
  if (!at) return false;
  std::string& e = args[at->index];
  e.resize(at->offset);
  e += value;
  return true;
}

}  // namespace shim
