// The gate black-box rig: recording stub tools, a running gate, consumers, process facts.
#include "tests/kit/gate_rig.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace kit {

namespace {

using steadyClock = std::chrono::steady_clock;

std::optional<std::string> readIfPresent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields 3 on of /proc/PID/stat (state first), past the parenthesised command name.
std::optional<std::string> statTail(pid_t pid) {
  auto stat = readIfPresent(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
  return stat->substr(close + 2);
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

void installStubTools() {
  std::string stub = kit::readFile(GBB_STUB_TOOL);
  if (stub.empty()) throw std::runtime_error("gbb: no stub tool at " GBB_STUB_TOOL);
  for (auto path : {kResolveTool, kSetTool}) kit::replaceFile(std::string(path), stub, 0755);
  ::mkdir(stubRecordDir().c_str(), 0755);
}

std::string stubRecordDir() {
  kit::requireIsolation();
  return "/run/gbb-stub";
}

void setDirectives(std::string_view toolPath, std::string_view directives) {
  std::string name(toolPath.substr(toolPath.rfind('/') + 1));
  kit::replaceFile(stubRecordDir() + "/" + name + ".ctl", directives);
}

void release(std::string_view name) { kit::replaceFile(stubRecordDir() + "/" + std::string(name), ""); }

std::string stubFields(std::string_view directives) {
  return fmt::format(R"({{"stub":"{}"}})", directives);
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<toolRecord> toolRun(std::string_view tag) {
  std::string dir = stubRecordDir() + "/runs/" + std::string(tag);
  auto pid = readIfPresent(dir + "/pid");
  if (!pid) return std::nullopt;
  toolRecord r;
  r.pid = std::atoi(pid->c_str());
  r.argv = splitNul(readIfPresent(dir + "/argv").value_or(""));
  r.env = splitNul(readIfPresent(dir + "/env").value_or(""));
  r.fds = readIfPresent(dir + "/fds").value_or("");
  r.input = readIfPresent(dir + "/stdin").value_or("");
  r.cwd = readIfPresent(dir + "/cwd").value_or("");
  r.pgid = std::atoi(readIfPresent(dir + "/pgid").value_or("-1").c_str());
  if (auto h = readIfPresent(dir + "/holder")) r.holder = std::atoi(h->c_str());
  r.answer = readIfPresent(dir + "/answer");
  r.ended = readIfPresent(dir + "/ended").has_value();
  return r;
}

std::optional<toolRecord> waitToolRun(std::string_view tag, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (auto r = toolRun(tag)) return r;
    if (steadyClock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool waitDead(pid_t pid, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    auto tail = statTail(pid);
    if (!tail || tail->starts_with("Z")) return true;
    if (steadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string requestLine(std::string_view request, std::string_view id,
                        std::optional<std::string_view> fields) {
  std::string line = fmt::format(R"({{"request":"{}","id":"{}")", request, id);
  if (fields) line += fmt::format(R"(,"fields":{})", *fields);
  return line + "}\n";
}

std::string member(std::string_view line, std::string_view name) {
  std::string key = fmt::format(R"("{}":")", name);
  auto at = line.find(key);
  if (at == std::string_view::npos) return "";
  std::size_t i = at + key.size(), start = i;
  while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
  return std::string(line.substr(start, i - start));
}

bool hasMember(std::string_view line, std::string_view name) {
  return line.find(fmt::format(R"("{}":)", name)) != std::string_view::npos;
}

std::map<std::string, std::string> repliesById(int fd, std::size_t n, millis timeout) {
  std::map<std::string, std::string> out;
  while (out.size() < n) {
    auto r = kit::readLine(fd, timeout);
    if (!r) break;
    out[member(r.text, "id")] = r.text;
  }
  return out;
}

bool quietFor(int fd, millis span) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
}

gateRig::gateRig() : gate(kit::gateProcess::activated()) {
  // A peer that hangs up while the test still writes must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  installStubTools();
  gate.activate();
}

gateRig::~gateRig() = default;

kit::peerProcess& gateRig::peer(unsigned container) {
  auto& p = peers_[container];
  if (!p) {
    kit::peerOptions o;
    o.form = kit::cgroupForm::systemdScope;
    o.containerId = kit::containerId(container);
    p = std::make_unique<kit::peerProcess>(o);
  }
  return *p;
}

common::uniqueFd gateRig::connectFrom(unsigned container, const std::string& identity) {
  kit::peerProcess& p = peer(container);
  if (identities_[container] != identity) {
    engine.setAnnotation(kit::containerId(container), "se.zorv.config-id", identity);
    // The peer is the container's main process as far as the engine knows.
    engine.setMainPid(kit::containerId(container), p.pid());
    identities_[container] = identity;
  }
  return p.connect(gate.socketPath());
}

common::uniqueFd gateRig::consumer(unsigned container, const std::string& identity) {
  common::uniqueFd c = connectFrom(container, identity);
  if (!c) throw std::runtime_error("gbb: consumer cannot connect");
  kit::writeAll(c.get(), requestLine("get", "admitted", stubFields("norecord")));
  auto reply = kit::readLine(c.get(), 10s);
  if (!reply || reply.text != R"({"reply":"get","id":"admitted"})")
    throw std::runtime_error("gbb: consumer not admitted: " + reply.text + " / log: " +
                             gate.stderrText());
  return c;
}

common::uniqueFd gateRig::internal() {
  common::uniqueFd c = kit::connectUnix(std::string(kit::kInternalSocket));
  if (!c) throw std::runtime_error("gbb: cannot connect to the internal leg");
  return c;
}

std::vector<std::string> gateRig::lines() const {
  std::string trigger = fmt::format("peer pid {} ", gate.triggerPid());
  std::vector<std::string> out;
  for (auto& l : gate.gateLines())
    if (!(l.starts_with("no identity attested") && l.find(trigger) != std::string::npos))
      out.push_back(l);
  return out;
}

std::size_t gateRig::count(std::string_view line) const {
  std::size_t n = 0;
  for (auto& l : lines()) n += l == line;
  return n;
}

bool gateRig::waitForCount(std::string_view line, std::size_t n, millis timeout) const {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (count(line) >= n) return count(line) == n;
    if (steadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

processFacts factsOf(pid_t pid) {
  processFacts f;
  f.fds = entries(fmt::format("/proc/{}/fd", pid));
  f.threads = entries(fmt::format("/proc/{}/task", pid));
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      auto tail = statTail(p);
      if (!tail) continue;
      std::istringstream s(*tail);
      std::string state;
      pid_t ppid = 0;
      s >> state >> ppid;
      f.children += ppid == pid;
    }
    ::closedir(d);
  }
  return f;
}

std::string describe(const processFacts& f) {
  return fmt::format("{} descriptors, {} threads, {} children", f.fds, f.threads, f.children);
}

std::string describeChildren(pid_t pid) {
  std::string out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    auto tail = p > 0 ? statTail(p) : std::nullopt;
    if (!tail) continue;
    std::istringstream s(*tail);
    std::string state;
    pid_t ppid = 0;
    s >> state >> ppid;
    if (ppid != pid) continue;
    out += fmt::format("pid {} state {}:", p, state);
    for (const auto& fd : kit::openFds(p)) out += fmt::format(" {}={}", fd.fd, fd.target);
    out += "\n";
  }
  ::closedir(d);
  return out;
}

processFacts restingFacts(pid_t pid, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  processFacts last = factsOf(pid);
  int still = 0;
  while (still < 5 && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    processFacts now = factsOf(pid);
    still = now == last && now.children == 0 ? still + 1 : 0;
    last = now;
  }
  return last;
}

processFacts waitForFacts(pid_t pid, const processFacts& want, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  processFacts now = factsOf(pid);
  while (!(now == want) && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = factsOf(pid);
  }
  return now;
}

}  // namespace kit
