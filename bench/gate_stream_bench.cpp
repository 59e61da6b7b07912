// Consumer-side costs of the gate, each beside what the same work costs without it:
//   1. a get round trip against spawning the tool directly and reading it to its end, with
//      posix_spawn and with the vfork-style clone the gate's runner uses;
//   2. 64 pipelining consumers against spawning the tool 24 at a time, judged against the
//      faster of the two ways of spawning;
//   3. 1,000 consumers connecting at once with one get each, against as many engine round
//      trips made directly plus as many spawns, 24 at a time;
//   4. resident memory per idle admitted stream;
//   5. (only when named, `afterquiet`) a get on a stream quiet for 300 ms beforehand, against
//      a direct spawn after as long a pause.
// The direct spawns run in a helper process (this program again, `--spawn-helper FD`) started
// before any stream opens, so its descriptor table stays small whatever this process holds.
// `--idle N` first opens N idle admitted streams that stay open beside the measure: the gate's
// descriptor table grows with them, and every start of a child pays for it if it copies it.
// `--consumers N` sizes the pipelining and the at-once measures, `--streams N` the idle one,
// `--samples N` the round trips of each side (2,000), and
// `--json FILE` appends each figure there as a line of JSON (bench/report/figures.hpp).
// Runs as root inside tests/kit/bin/nsrun (see cmake/bench_gate.cmake).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/gate_bench.hpp"
#include "bench/report/figures.hpp"

extern char** environ;

namespace {

using kit::steadyClock;

// What the command line asked for; 0 keeps each measure's own size.
std::size_t gConsumers = 0, gStreams = 0, gIdle = 0, gSamples = 0;

benchfig::figure figure(const std::string& name, double x, double value, double baseline, const std::string& unit,
                        const std::string& goalOp, double goal) {
  benchfig::figure f;
  f.bench = "gate_stream_bench";
  f.name = name;
  f.x = x;
  f.value = value;
  f.baseline = baseline;
  f.unit = unit;
  if (!goalOp.empty()) {
    f.goalOn = "ratio";
    f.goalOp = goalOp;
    f.goal = goal;
  }
  f.extra.emplace_back("idle", static_cast<double>(gIdle));
  return f;
}

double micros(steadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// How the direct baseline starts the tool: glibc's posix_spawn, or a clone that shares our
// memory until the exec (CLONE_VM | CLONE_VFORK), the way the gate's runner starts it.
enum class spawnKind { posix, clone };

std::string_view kindName(spawnKind k) { return k == spawnKind::posix ? "posix" : "clone"; }

// Reads both pipes to their end, as the gate does before it answers.
void drain(int out, int err) {
  pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    ::poll(p, 2, -1);
    for (auto& q : p)
      if (q.fd >= 0 && q.revents) {
        if (::read(q.fd, buf, sizeof buf) <= 0) {
          ::close(q.fd);
          q.fd = -1;
          --open;
        }
      }
  }
}

struct cloneLaunch {
  const char* path;
  char* const* argv;
  int in, out, err;
};

// Runs on the parent's memory until execve: raw system calls only.
int cloneChild(void* p) {
  auto* l = static_cast<cloneLaunch*>(p);
  if (::syscall(SYS_dup2, l->in, 0) < 0 || ::syscall(SYS_dup2, l->out, 1) < 0 ||
      ::syscall(SYS_dup2, l->err, 2) < 0)
    ::syscall(SYS_exit, 127);
  ::syscall(SYS_execve, l->path, l->argv, environ);
  ::syscall(SYS_exit, 127);
  return 127;
}

// One run of the tool as the gate would make it: stdin from the null device, stdout and stderr
// pipes read to their end, then the exit reaped.
void spawnAndRead(const std::string& identity, spawnKind kind = spawnKind::posix) {
  static const std::string tool(kit::kResolveTool);
  std::vector<std::string> args = {tool, "--schema-dir", "/opt/zorv-sdk/schema/modules", "--fields-stdin", identity};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid;
  if (kind == spawnKind::posix) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
  } else {
    // What a spawner keeps from one start to the next: the child's stack and /dev/null.
    thread_local std::vector<char> stack(64 * 1024);
    thread_local int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    cloneLaunch l{tool.c_str(), argv.data(), devNull, out[1], err[1]};
    pid = ::clone(cloneChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    if (pid < 0) throw std::runtime_error("clone");
  }
  ::close(out[1]);
  ::close(err[1]);
  drain(out[0], err[0]);
  int st;
  ::waitpid(pid, &st, 0);
}

// Runs `total` spawns from `threads` threads at once; returns the seconds it took.
double spawnInParallel(spawnKind kind, int total, int threads, const std::string& identity) {
  std::atomic<int> left{total};
  auto t = steadyClock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&] {
      while (left.fetch_sub(1) > 0) spawnAndRead(identity, kind);
    });
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(steadyClock::now() - t).count();
}

// The helper's side: one command a line, one answer a line.
//   rt KIND N IDENTITY          -> N round trips, each in microseconds
//   par KIND TOTAL THREADS ID   -> the seconds TOTAL spawns took from THREADS threads
int spawnHelper(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::istringstream in(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    std::string verb, kindWord, identity;
    in >> verb >> kindWord;
    spawnKind kind = kindWord == "clone" ? spawnKind::clone : spawnKind::posix;
    std::string answer;
    if (verb == "rt") {
      int n = 0;
      in >> n >> identity;
      for (int i = 0; i < n; ++i) {
        auto t = steadyClock::now();
        spawnAndRead(identity, kind);
        answer += fmt::format("{}{:.3f}", i ? " " : "", micros(steadyClock::now() - t));
      }
    } else if (verb == "par") {
      int total = 0, threads = 0;
      in >> total >> threads >> identity;
      answer = fmt::format("{:.6f}", spawnInParallel(kind, total, threads, identity));
    } else {
      return 2;
    }
    answer += '\n';
    kit::writeAll(fd, answer);
  }
}

// This program again, started before the rig and the streams, while our table is small, with
// nothing but 0, 1, 2 and its end of a socket pair.
class spawnHelperProcess {
 public:
  spawnHelperProcess() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    fd_.reset(sv[0]);
    std::string self = "/proc/self/exe", flag = "--spawn-helper", no = std::to_string(sv[1]);
    char* argv[] = {self.data(), flag.data(), no.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn helper");
    ::close(sv[1]);
  }
  ~spawnHelperProcess() {
    fd_.reset();
    int st;
    ::waitpid(pid_, &st, 0);
  }

  std::vector<double> roundTrips(spawnKind kind, int n, const std::string& identity) {
    std::istringstream in(ask(fmt::format("rt {} {} {}\n", kindName(kind), n, identity)));
    std::vector<double> v;
    for (double d; in >> d;) v.push_back(d);
    if (static_cast<int>(v.size()) != n) throw std::runtime_error("spawn helper: short answer");
    return v;
  }
  double parallel(spawnKind kind, int total, int threads, const std::string& identity) {
    return std::stod(ask(fmt::format("par {} {} {} {}\n", kindName(kind), total, threads, identity)));
  }

 private:
  std::string ask(const std::string& command) {
    kit::writeAll(fd_.get(), command);
    std::string s;
    char buf[65536];
    while (s.empty() || s.back() != '\n') {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("spawn helper ended");
      s.append(buf, static_cast<std::size_t>(n));
    }
    s.pop_back();
    return s;
  }

  common::uniqueFd fd_;
  pid_t pid_ = -1;
};

spawnHelperProcess* gHelper = nullptr;

// One reply line, read a buffer at a time as a consumer (and the baseline, on its pipes) would;
// with one request in flight nothing follows the line. A byte per read costs tens of
// microseconds of the client's own, which is no cost of the gate.
std::string readReply(int fd) {
  std::string s;
  char buf[4096];
  while (s.empty() || s.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no reply");
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("consumer ended");
    s.append(buf, static_cast<std::size_t>(n));
  }
  s.pop_back();
  return s;
}

void roundTrip(kit::gateRig& rig) {
  auto c = rig.connectFrom(1, "bench");
  const std::string get = kit::requestLine("get", "r");
  const std::string want = R"({"reply":"get","id":"r","fields":{}})";
  std::vector<double> viaGate, direct, cloned;
  for (int i = 0; i < 100; ++i) {  // warm both paths
    kit::writeAll(c.get(), get);
    if (readReply(c.get()) != want) throw std::runtime_error("bad reply");
  }
  gHelper->roundTrips(spawnKind::posix, 100, "bench");
  gHelper->roundTrips(spawnKind::clone, 100, "bench");
  // Alternate blocks so drift in the machine's load falls on every side alike.
  const int perBlock = gSamples ? std::max(1, static_cast<int>(gSamples / 10)) : 200;
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < perBlock; ++i) {
      auto t = steadyClock::now();
      kit::writeAll(c.get(), get);
      std::string r = readReply(c.get());
      viaGate.push_back(micros(steadyClock::now() - t));
      if (r != want) throw std::runtime_error("bad reply: " + r);
    }
    auto d = gHelper->roundTrips(spawnKind::posix, perBlock, "bench");
    direct.insert(direct.end(), d.begin(), d.end());
    d = gHelper->roundTrips(spawnKind::clone, perBlock, "bench");
    cloned.insert(cloned.end(), d.begin(), d.end());
  }
  using kit::percentile;
  kit::row("get round trip p50", percentile(viaGate, 50), percentile(direct, 50), "us", "ratio <= 1.10");
  kit::row("get round trip p99", percentile(viaGate, 99), percentile(direct, 99), "us", "ratio <= 1.15");
  kit::row("get round trip p50, against clone", percentile(viaGate, 50), percentile(cloned, 50), "us", "");
  kit::row("get round trip p99, against clone", percentile(viaGate, 99), percentile(cloned, 99), "us", "");
  benchfig::emit(figure("get_p50", NAN, percentile(viaGate, 50), percentile(direct, 50), "us", "<=", 1.10));
  benchfig::emit(figure("get_p99", NAN, percentile(viaGate, 99), percentile(direct, 99), "us", "<=", 1.15));
  benchfig::emit(figure("get_p50_clone", NAN, percentile(viaGate, 50), percentile(cloned, 50), "us", "", NAN));
  benchfig::emit(figure("get_p99_clone", NAN, percentile(viaGate, 99), percentile(cloned, 99), "us", "", NAN));
  auto all = figure("get_samples", NAN, NAN, NAN, "us", "", NAN);
  all.samples = viaGate;
  all.baselineSamples = direct;
  benchfig::emit(all);
  auto clonedAll = figure("get_samples_clone", NAN, NAN, NAN, "us", "", NAN);
  clonedAll.baselineSamples = cloned;
  benchfig::emit(clonedAll);
}

// A get on a stream that has been quiet a while: the gate has by then taken the stream out of
// its reactor and comes back for the request. The direct spawn waits as long before each run.
void afterQuiet(kit::gateRig& rig) {
  constexpr auto kQuiet = std::chrono::milliseconds(300);
  const int samples = gSamples ? static_cast<int>(gSamples) : 30;
  auto c = rig.connectFrom(1, "bench");
  const std::string get = kit::requestLine("get", "q");
  const std::string want = R"({"reply":"get","id":"q","fields":{}})";
  std::vector<double> viaGate, direct;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(kQuiet);
    auto t = steadyClock::now();
    kit::writeAll(c.get(), get);
    std::string r = readReply(c.get());
    viaGate.push_back(micros(steadyClock::now() - t));
    if (r != want) throw std::runtime_error("bad reply: " + r);
    std::this_thread::sleep_for(kQuiet);
    auto d = gHelper->roundTrips(spawnKind::posix, 1, "bench");
    direct.insert(direct.end(), d.begin(), d.end());
  }
  using kit::percentile;
  kit::row("get after 300 ms of quiet, p50", percentile(viaGate, 50), percentile(direct, 50), "us", "");
  kit::row("get after 300 ms of quiet, worst", percentile(viaGate, 100), percentile(direct, 100), "us", "");
}

void throughput(kit::gateRig& rig) {
  const int kConsumers = gConsumers ? static_cast<int>(gConsumers) : 64;
  constexpr int kEach = 100;
  std::vector<common::uniqueFd> fds;
  for (int k = 0; k < kConsumers; ++k) fds.push_back(rig.connectFrom(10 + k % 8, fmt::format("tp-{}", k % 8)));
  std::string burst;
  for (int i = 0; i < kEach; ++i) burst += kit::requestLine("get", fmt::format("t{}", i));

  auto t = steadyClock::now();
  for (auto& f : fds) kit::writeAll(f.get(), burst);
  std::vector<int> raw;
  for (auto& f : fds) raw.push_back(f.get());
  // Every consumer's replies end with its last one, whichever order they came in; count lines.
  std::vector<pollfd> p;
  for (int fd : raw) p.push_back({fd, POLLIN, 0});
  std::vector<int> lines(kConsumers, 0);
  int done = 0, failed = 0;
  char buf[65536];
  while (done < kConsumers) {
    ::poll(p.data(), p.size(), 1000);
    for (int k = 0; k < kConsumers; ++k) {
      if (p[k].fd < 0 || !(p[k].revents & POLLIN)) continue;
      ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("consumer ended");
      for (ssize_t i = 0; i < n; ++i) lines[k] += buf[i] == '\n';
      // Only a failed reply carries this member name (one split across reads goes uncounted).
      for (ssize_t i = 0; i + 8 < n; ++i) failed += std::string_view(buf + i, 8) == "\"failed\"";
      if (lines[k] == kEach) {
        p[k].fd = -1;
        ++done;
      }
    }
  }
  double gateRate = kConsumers * kEach / std::chrono::duration<double>(steadyClock::now() - t).count();

  // The best a spawner here can do: the faster of posix_spawn and the vfork-style clone.
  const int total = kConsumers * kEach;
  double posixRate = total / gHelper->parallel(spawnKind::posix, total, 24, "tp-0");
  double cloneRate = total / gHelper->parallel(spawnKind::clone, total, 24, "tp-0");
  double directRate = std::max(posixRate, cloneRate);
  kit::row(fmt::format("{} pipelining consumers", benchfig::grouped(static_cast<unsigned>(kConsumers))), gateRate, directRate, "replies/s", "ratio >= 0.95");
  fmt::print("  (24 threads spawning directly: posix_spawn {:.0f}/s, vfork-style clone {:.0f}/s)\n", posixRate, cloneRate);
  auto f = figure("throughput", kConsumers, gateRate, directRate, "replies/s", ">=", 0.95);
  f.extra.emplace_back("failed", failed);
  f.extra.emplace_back("posix_spawn_rate", posixRate);
  f.extra.emplace_back("clone_rate", cloneRate);
  benchfig::emit(f);
  if (failed != 0) fmt::print("  ({} of the gate's replies were failures)\n", failed);
}

// One inspect exchange with the engine on a connection of its own, read to the engine's close.
void engineRoundTrip(const std::string& socketPath, const std::string& id) {
  common::uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("engine connect");
  kit::writeAll(fd.get(), "GET /containers/" + id + "/json HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n");
  char buf[4096];
  while (::read(fd.get(), buf, sizeof buf) > 0) {
  }
}

void burst(kit::gateRig& rig) {
  const int kConsumers = gConsumers ? static_cast<int>(gConsumers) : 1000;
  const int kContainers = std::max(10, (kConsumers + 999) / 1000);
  const std::string want = R"({"reply":"get","id":"b","fields":{}})" "\n";
  const std::string get = kit::requestLine("get", "b");
  auto round = [&]() {
    std::vector<common::uniqueFd> fds;
    fds.reserve(kConsumers);
    auto t = steadyClock::now();
    for (int k = 0; k < kConsumers; ++k) {
      fds.push_back(rig.connectFrom(300 + k % kContainers, "burst"));
      if (!fds.back()) throw std::runtime_error("connect failed");
      kit::writeAll(fds.back().get(), get);
    }
    std::vector<int> raw;
    for (auto& f : fds) raw.push_back(f.get());
    auto last = kit::readEach(raw, want);
    return micros(last - t) / 1000.0;
  };
  // Engine round trips 24 at a time, then as many spawns 24 at a time, the faster way.
  double posixMs = 0, cloneMs = 0;
  auto directRound = [&]() {
    auto t = steadyClock::now();
    std::atomic<int> left{kConsumers};
    std::vector<std::thread> threads;
    for (int w = 0; w < 24; ++w)
      threads.emplace_back([&] {
        while (left.fetch_sub(1) > 0) engineRoundTrip(rig.engine.socketPath(), kit::containerId(300));
      });
    for (auto& th : threads) th.join();
    double engineMs = micros(steadyClock::now() - t) / 1000.0;
    posixMs = gHelper->parallel(spawnKind::posix, kConsumers, 24, "burst") * 1000.0;
    cloneMs = gHelper->parallel(spawnKind::clone, kConsumers, 24, "burst") * 1000.0;
    return engineMs + std::min(posixMs, cloneMs);
  };
  round();  // warm both
  directRound();
  std::vector<double> viaGate, direct, posixSpawns, cloneSpawns;
  for (int r = 0; r < 5; ++r) {
    viaGate.push_back(round());
    direct.push_back(directRound());
    posixSpawns.push_back(posixMs);
    cloneSpawns.push_back(cloneMs);
  }
  kit::row(fmt::format("{} consumers at once, median of 5", benchfig::grouped(static_cast<unsigned>(kConsumers))), kit::percentile(viaGate, 50),
              kit::percentile(direct, 50), "ms", "ratio <= 1.15");
  auto f = figure("burst", kConsumers, kit::percentile(viaGate, 50), kit::percentile(direct, 50), "ms", "<=", 1.15);
  f.extra.emplace_back("posix_spawn_ms", kit::percentile(posixSpawns, 50));
  f.extra.emplace_back("clone_ms", kit::percentile(cloneSpawns, 50));
  f.samples = viaGate;
  f.baselineSamples = direct;
  benchfig::emit(f);
}

void idleStreams(kit::gateRig& rig) {
  const std::size_t kStreams = gStreams ? gStreams : 10000;
  // No container may pass its 1,024 connections.
  const unsigned containers = std::max(16u, static_cast<unsigned>((kStreams + 999) / 1000));
  auto warm = kit::admittedStreams(rig, "idle-warm", 16, 200, 4);
  long before = kit::rssKiB(rig.gate.pid());
  auto streams = kit::admittedStreams(rig, "idle", kStreams, 100, containers);
  long after = kit::rssKiB(rig.gate.pid());
  double perStream = static_cast<double>(after - before) * 1024.0 / kStreams;
  fmt::print("{:<44} gate RSS {} KiB -> {} KiB for {} streams: {:.0f} bytes per stream   goal <= 8192\n",
             fmt::format("{} idle admitted streams", benchfig::grouped(kStreams)), before, after, kStreams, perStream);
  auto f = figure("idle_memory", static_cast<double>(kStreams), perStream, NAN, "bytes/stream", "", NAN);
  f.goalOn = "value";
  f.goalOp = "<=";
  f.goal = 8192;
  f.extra.emplace_back("rss_before_kib", static_cast<double>(before));
  f.extra.emplace_back("rss_after_kib", static_cast<double>(after));
  benchfig::emit(f);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--spawn-helper") return spawnHelper(std::atoi(argv[2]));
  kit::raiseDescriptorLimit();
  std::string only;
  std::size_t idle = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--idle" && i + 1 < argc)
      idle = std::stoul(argv[++i]);
    else if (a == "--consumers" && i + 1 < argc)
      gConsumers = std::stoul(argv[++i]);
    else if (a == "--streams" && i + 1 < argc)
      gStreams = std::stoul(argv[++i]);
    else if (a == "--samples" && i + 1 < argc)
      gSamples = std::stoul(argv[++i]);
    else if (a == "--json" && i + 1 < argc) {
      if (!benchfig::open(argv[++i])) {
        fmt::print(stderr, "gate_stream_bench: cannot open {}\n", argv[i]);
        return 2;
      }
    } else
      only = a;
  }
  gIdle = idle;
  try {
    spawnHelperProcess helper;
    gHelper = &helper;
    kit::gateRig rig;
    kit::installTrivialTool();
    std::vector<common::uniqueFd> idleStreams;
    if (idle > 0) {
      idleStreams = kit::admittedStreams(rig, "beside", idle, 400, 10);
      fmt::print("({} idle admitted streams open beside the measure)\n", idle);
    }
    if (only.empty() || only == "roundtrip") roundTrip(rig);
    if (only == "afterquiet") afterQuiet(rig);
    if (only.empty() || only == "throughput") throughput(rig);
    if (only.empty() || only == "burst") burst(rig);
    if (only.empty() || only == "idle") ::idleStreams(rig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "gate_stream_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
