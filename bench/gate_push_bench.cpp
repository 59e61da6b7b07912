// Push fan-out of the gate:
//   4. one delivery to 10,000 live streams of one identity, until the last consumer has read
//      the pushed line, against this bench's own loop writing that line to 10,000 sockets;
//   5. 1,000 deliveries a second to 100 streams, sustained, counting what goes missing.
// `--streams N` and `--rounds N` size the fan-out, `--readers N` the consumer processes that
// read it (1); `--json FILE` appends each figure there as a
// line of JSON (bench/report/figures.hpp).
// Runs as root inside tests/kit/bin/nsrun (see cmake/bench_gate.cmake):
//   gate_push_bench [fanout|sustained] [--streams N] [--rounds N] [--readers N] [--json FILE]
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/gate_bench.hpp"
#include "bench/report/figures.hpp"

namespace {

using kit::steadyClock;
std::size_t kStreams = 10000;
int kRounds = 15;
// Consumer processes reading the fan-out, the raw loop's and the gate's alike. With one, the
// reader is what a round waits for; with several, the writer.
std::size_t kReaders = 1;

double millis(steadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The consumers' side of the fan-out, the same for the gate and for the raw loop: every socket
// registered once, before the rounds, so that no round's time holds the registering of
// thousands of descriptors (the raw loop's reader did it between rounds, the gate's inside
// them). Level-triggered: a socket with nothing to read stays quiet until the next round.
class roundReader {
 public:
  explicit roundReader(const std::vector<int>& fds) : fds_(fds), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fds[i], &e) != 0) throw std::runtime_error("epoll_ctl");
    }
  }
  // Reads until `line` has come whole on every socket; returns when the last one had it.
  steadyClock::time_point readAll(const std::string& line) {
    std::vector<std::string> seen(fds_.size());
    std::vector<bool> done(fds_.size(), false);
    std::size_t left = fds_.size();
    auto last = steadyClock::now();
    auto deadline = last + std::chrono::seconds(60);
    std::vector<epoll_event> events(1024);
    char buf[65536];
    while (left > 0) {
      if (steadyClock::now() > deadline) throw std::runtime_error(fmt::format("{} streams unread", left));
      int n = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) {
        std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
        ssize_t r = ::read(fds_[i], buf, sizeof buf);
        if (r <= 0) throw std::runtime_error(fmt::format("stream {} ended", i));
        if (done[i]) continue;
        std::string& s = seen[i];
        s.append(buf, static_cast<std::size_t>(r));
        if (s.find(line) != std::string::npos) {
          done[i] = true;
          --left;
          last = steadyClock::now();
        } else if (s.size() > line.size()) {
          s.erase(0, s.size() - line.size());
        }
      }
    }
    return last;
  }

 private:
  std::vector<int> fds_;
  common::uniqueFd ep_;
};

// Reads each round's line off `fds` in `kReaders` children of one thread, each its share of the
// sockets, and writes to `report`, once per round, when the last of them had it. Runs in a
// child of its own: it returns only by exiting.
[[noreturn]] void readRounds(const std::vector<int>& fds, const std::vector<std::string>& lines, int report) {
  std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(kReaders, fds.size()));
  std::vector<int> from;
  std::vector<pid_t> readers;
  for (std::size_t k = 0; k < n; ++k) {
    int p[2];
    if (::pipe(p) != 0) _exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::vector<int> mine(fds.begin() + static_cast<std::ptrdiff_t>(fds.size() * k / n),
                            fds.begin() + static_cast<std::ptrdiff_t>(fds.size() * (k + 1) / n));
      roundReader reader(mine);
      for (const auto& line : lines) {
        auto last = reader.readAll(line);
        std::int64_t ns = std::chrono::duration_cast<kit::nanos>(last.time_since_epoch()).count();
        if (::write(p[1], &ns, sizeof ns) != sizeof ns) _exit(1);
      }
      _exit(0);
    }
    ::close(p[1]);
    from.push_back(p[0]);
    readers.push_back(pid);
  }
  for (std::size_t r = 0; r < lines.size(); ++r) {
    std::int64_t latest = 0;
    for (int fd : from) {
      std::int64_t ns = 0;
      if (::read(fd, &ns, sizeof ns) != sizeof ns) _exit(1);
      latest = std::max(latest, ns);
    }
    if (::write(report, &latest, sizeof latest) != sizeof latest) _exit(1);
  }
  for (pid_t pid : readers) ::waitpid(pid, nullptr, 0);
  _exit(0);
}

// The same fan-out without the gate: a child holds the reading ends (so each process stays
// below the descriptor limit, as the consumers and the gate do), this process writes the line
// to each socket in a plain loop, and the child reports when the last one was read.
std::vector<double> rawWriteLoop(const std::string& line) {
  std::string path = kit::testTmp() + "/raw.sock";
  common::uniqueFd listener = kit::listenUnix(path);
  int report[2], go[2];
  if (::pipe(report) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(go[1]);
    std::vector<common::uniqueFd> conns;
    std::vector<int> raw;
    for (std::size_t i = 0; i < kStreams; ++i) {
      conns.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      raw.push_back(conns.back().get());
    }
    readRounds(raw, std::vector<std::string>(static_cast<std::size_t>(kRounds), line), report[1]);
  }
  ::close(report[1]);
  ::close(go[0]);
  std::vector<common::uniqueFd> conns;
  for (std::size_t i = 0; i < kStreams; ++i) conns.push_back(kit::connectUnix(path));
  std::vector<double> times;
  for (int r = 0; r < kRounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t = steadyClock::now();
    for (auto& c : conns) kit::writeAll(c.get(), line);
    std::int64_t ns = 0;
    if (::read(report[0], &ns, sizeof ns) != sizeof ns) throw std::runtime_error("reader child failed");
    times.push_back(millis(steadyClock::time_point(kit::nanos(ns)) - t));
  }
  int st;
  ::waitpid(child, &st, 0);
  ::close(report[0]);
  ::close(go[1]);
  return times;
}

void fanOut(kit::gateRig& rig) {
  const std::string payload = R"({"theme":"dark","size":12})";
  std::vector<double> raw;
  {
    // The line a consumer would get, numbered like a pushed line of a busy gate.
    std::string line = fmt::format(R"({{"request":"set","fields":{},"id":"push-{}"}})", payload, 123456) + "\n";
    raw = rawWriteLoop(line);
  }
  // No container may pass its 1,024 connections.
  auto containers = std::max(16u, static_cast<unsigned>((kStreams + 999) / 1000));
  auto streams = kit::admittedStreams(rig, "fan", kStreams, 1, containers);
  // Grouped by container, stream i being container i % containers', so that readers that
  // split the streams between them each read whole containers, as containers' consumers do.
  std::vector<int> fds;
  for (unsigned k = 0; k < containers; ++k)
    for (std::size_t i = k; i < streams.size(); i += containers) fds.push_back(streams[i].get());
  auto leg = rig.internal();
  // The streams are read as the raw loop's sockets are, by children of one thread: a reader in
  // this process, which has threads of its own, pays more for each read than those do.
  std::vector<std::string> lines;
  for (int r = 0; r < kRounds; ++r)
    lines.push_back(kit::pushedLine(fmt::format(R"({{"theme":"dark","round":{}}})", r), kit::deliveries() + 1 + static_cast<std::uint64_t>(r)));
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    readRounds(fds, lines, report[1]);
  }
  ::close(report[1]);
  std::vector<double> viaGate;
  for (int r = 0; r < kRounds; ++r) {
    std::string p = fmt::format(R"({{"theme":"dark","round":{}}})", r);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++kit::deliveries();
    auto t = steadyClock::now();
    kit::writeAll(leg.get(), fmt::format(R"({{"deliver":"fan","payload":{}}})", p) + "\n");
    std::int64_t ns = 0;
    if (::read(report[0], &ns, sizeof ns) != sizeof ns) throw std::runtime_error("reader child failed");
    viaGate.push_back(millis(steadyClock::time_point(kit::nanos(ns)) - t));
    auto answer = kit::readLine(leg.get(), std::chrono::seconds(30)).text;
    if (answer != fmt::format(R"({{"written":{}}})", kStreams)) throw std::runtime_error("answer " + answer);
  }
  int st;
  ::waitpid(child, &st, 0);
  ::close(report[0]);
  const std::string readBy = kReaders > 1 ? fmt::format(", {} readers", kReaders) : "";
  kit::row(fmt::format("push to {} streams{}, median", benchfig::grouped(kStreams), readBy), kit::percentile(viaGate, 50),
              kit::percentile(raw, 50), "ms", "ratio <= 1.25");
  kit::row(fmt::format("push to {} streams{}, worst", benchfig::grouped(kStreams), readBy), kit::percentile(viaGate, 100),
              kit::percentile(raw, 100), "ms", "");
  benchfig::figure f;
  f.bench = "gate_push_bench";
  f.name = kReaders > 1 ? "fanout_readers" : "fanout";
  f.x = static_cast<double>(kStreams);
  f.value = kit::percentile(viaGate, 50);
  f.baseline = kit::percentile(raw, 50);
  f.unit = "ms";
  f.goalOn = "ratio";
  f.goalOp = "<=";
  f.goal = 1.25;
  f.samples = viaGate;
  f.baselineSamples = raw;
  f.extra.emplace_back("readers", static_cast<double>(kReaders));
  benchfig::emit(f);
}

void sustained(kit::gateRig& rig) {
  constexpr std::size_t kConsumers = 100;
  constexpr int kSeconds = 10, kRate = 1000;
  auto streams = kit::admittedStreams(rig, "steady", kConsumers, 20, 4);
  std::vector<int> fds;
  for (auto& s : streams) fds.push_back(s.get());
  auto leg = rig.internal();
  const int total = kSeconds * kRate;
  int shortAnswers = 0;
  std::thread answers([&] {
    for (int i = 0; i < total; ++i) {
      auto a = kit::readLine(leg.get(), std::chrono::seconds(30));
      if (a.text != fmt::format(R"({{"written":{}}})", kConsumers)) ++shortAnswers;
    }
  });
  // Each consumer has them all once the last line has come, since a stream drops nothing
  // without ending.
  std::string last = kit::pushedLine(fmt::format(R"({{"seq":{}}})", total - 1), kit::deliveries() + total);
  std::thread readers([&] { kit::readEach(fds, last, std::chrono::seconds(kSeconds * 3)); });
  auto start = steadyClock::now();
  int late = 0;
  for (int i = 0; i < total; ++i) {
    auto due = start + std::chrono::microseconds(1000000LL * i / kRate);
    if (steadyClock::now() > due + std::chrono::milliseconds(10)) ++late;
    std::this_thread::sleep_until(due);
    kit::writeAll(leg.get(), fmt::format(R"({{"deliver":"steady","payload":{{"seq":{}}}}})", i) + "\n");
  }
  kit::deliveries() += total;
  double rate = total / std::chrono::duration<double>(steadyClock::now() - start).count();
  answers.join();
  readers.join();
  std::size_t drops = 0;
  for (auto& l : rig.lines()) drops += l.find("steady") != std::string::npos;
  fmt::print("{:<44} {:.0f} deliveries/s for {} s to {} streams: {} short answers, {} drops logged, {} sends late   goal 0 drops\n",
             "sustained pushes", rate, kSeconds, kConsumers, shortAnswers, drops, late);
  std::fflush(stdout);
  benchfig::figure f;
  f.bench = "gate_push_bench";
  f.name = "sustained_drops";
  f.x = static_cast<double>(kConsumers);
  f.value = static_cast<double>(drops + static_cast<std::size_t>(shortAnswers));
  f.unit = "drops";
  f.goalOn = "value";
  f.goalOp = "<=";
  f.goal = 0;
  f.extra = {{"rate", rate}, {"late", late}};
  benchfig::emit(f);
}

}  // namespace

int main(int argc, char** argv) {
  kit::raiseDescriptorLimit();
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--streams" && i + 1 < argc)
      kStreams = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      kRounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--readers" && i + 1 < argc)
      kReaders = std::max(1, std::atoi(argv[++i]));
    else if (a == "--json" && i + 1 < argc) {
      if (!benchfig::open(argv[++i])) {
        fmt::print(stderr, "gate_push_bench: cannot open {}\n", argv[i]);
        return 2;
      }
    } else
      only = a;
  }
  try {
    kit::gateRig rig;
    kit::installTrivialTool();
    if (only.empty() || only == "fanout") fanOut(rig);
    if (only.empty() || only == "sustained") sustained(rig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "gate_push_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
