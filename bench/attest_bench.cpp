// Attestation throughput: 1,000 consumers in a container cgroup connect at once to the gate's
// accept loop, whose engine stand-in answers at once; every connection is attested (credentials,
// cgroup file, one engine call). Beside it, the same number of engine round trips made directly
// through the inspector, and the gate again with the peer pinning switched off, all on the same
// thread pool, rounds interleaved. The consumers are a process of the container other than its
// main one, so each attestation also reads the main process's cgroup file; a fourth figure has
// the main process itself connect. Prints the ratios; checks one engine call per connection and
// that the process's descriptor count returns to its baseline.
// `--consumers N` sets how many connect at once; `--idle N` keeps N idle connections (both ends)
// open in the process beside every round, as a gate's table holds them; `--json FILE` appends
// each figure there as a line of JSON (bench/report/figures.hpp).
// Runs as root (it places its peer in a cgroup):
//   build-*/attest_bench [rounds] [--consumers N] [--idle N] [--json FILE]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "gate/accept.hpp"
#include "gate/attest.hpp"
#include "gate/inspector.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/peer.hpp"
#include "bench/report/figures.hpp"

namespace {

namespace asio = boost::asio;
using steadyClock = std::chrono::steady_clock;

int kConsumers = 1000;
constexpr const char* kKey = "se.zorv.config-id";

double millis(steadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own
}

// The count once it has held still for 100 ms (2 s at most): a pool thread may still be
// unwinding the frame of a round's last handler when the round is reported done. A leak
// holds still; a frame letting go does not take 100 ms.
int settledDescriptors() {
  auto giveUp = steadyClock::now() + std::chrono::seconds(2);
  int last = openDescriptors();
  auto since = steadyClock::now();
  while (steadyClock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int n = openDescriptors();
    if (n != last) {
      last = n;
      since = steadyClock::now();
    } else if (steadyClock::now() - since >= std::chrono::milliseconds(100)) {
      break;
    }
  }
  return last;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct attestBench {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  std::string dir;
  std::string enginePath;
  std::string id = kit::containerId(1);
  std::optional<kit::engineStandin> engine;
  std::optional<kit::peerProcess> mainProcess, consumer;
  // Accept loops never end; each round gets a listener of its own, kept until the end.
  std::vector<std::unique_ptr<gate::listenSocket>> listeners;
  bool failed = false;

  attestBench() {
    char tmpl[] = "/tmp/zorv-attest-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    enginePath = dir + "/docker.sock";
    engine.emplace(enginePath);
    engine->setAnnotation(id, kKey, "bench");
    mainProcess.emplace(kit::inContainer(id));
    // The consumer is another process of the container: the gate reads the cgroup of the
    // container's main process too, as it does for every process but that one.
    engine->setMainPid(id, mainProcess->pid());
    consumer.emplace(kit::inCgroupOf(*mainProcess));
    // The same pool size as the gate's.
    for (unsigned i = 0; i < gate::poolThreads(); ++i) pool.emplace_back([this] { ioc.run(); });
  }
  ~attestBench() {
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    listeners.clear();
    consumer.reset();
    mainProcess.reset();
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  // All consumers are connected and waiting in the backlog before the accept loop starts.
  double gateRound(bool pinned, int round, bool fromMain = false) {
    kit::peerProcess& from = fromMain ? *mainProcess : *consumer;
    std::string path = fmt::format("{}/gate-{}.sock", dir, round);
    auto bound = gate::listenUnix(path);
    if (!bound) throw std::runtime_error(bound.error());
    ::chmod(path.c_str(), 0777);
    std::vector<common::uniqueFd> clients;
    clients.reserve(kConsumers);
    for (int i = 0; i < kConsumers; ++i) {
      clients.push_back(from.connect(path));
      if (!clients.back()) throw std::runtime_error("connect failed");
    }
    auto listener = std::make_unique<gate::listenSocket>(ioc);
    listener->assign(asio::local::stream_protocol(), bound->release());

    int callsBefore = engine->calls(id);
    std::atomic<int> done{0}, admitted{0};
    std::promise<void> all;
    std::string enginePathCopy = enginePath;
    gate::attestOptions options;
    options.pinPeer = pinned;
    gate::engineInspectors inspectors{std::make_shared<gate::dockerInspector>(enginePathCopy), {}, {}};
    gate::connectionHandler handler = [&](gate::connection conn) -> asio::awaitable<void> {
      gate::attestResult r = co_await gate::attest(conn, inspectors, kKey, options);
      if (r && r->identity == "bench") admitted.fetch_add(1);
      // Closed before it counts: a round is over only when its connections are.
      boost::system::error_code ignored;
      conn.close(ignored);
      if (done.fetch_add(1) + 1 == kConsumers) all.set_value();
    };
    auto start = steadyClock::now();
    asio::co_spawn(ioc, gate::accept(*listener, "gate socket", handler), asio::detached);
    all.get_future().wait();
    double ms = millis(steadyClock::now() - start);
    listeners.push_back(std::move(listener));

    if (admitted != kConsumers) {
      fmt::print("FAIL: {} of {} consumers admitted\n", admitted.load(), kConsumers);
      failed = true;
    }
    if (engine->calls(id) - callsBefore != kConsumers) {
      fmt::print("FAIL: {} engine calls for {} connections\n", engine->calls(id) - callsBefore,
                 kConsumers);
      failed = true;
    }
    return ms;
  }

  double directRound() {
    std::atomic<int> done{0};
    std::promise<void> all;
    gate::dockerInspector inspector(enginePath);
    auto start = steadyClock::now();
    for (int i = 0; i < kConsumers; ++i) {
      // The closure dies with this iteration: what the call needs travels as its arguments.
      auto one = [](gate::dockerInspector& from, std::string container, bool& bad,
                    std::atomic<int>& finished, std::promise<void>& last) -> asio::awaitable<void> {
        auto r = co_await from.annotation(std::move(container), kKey);
        if (!r || r->value != "bench") bad = true;
        if (finished.fetch_add(1) + 1 == kConsumers) last.set_value();
      };
      asio::co_spawn(asio::make_strand(ioc), one(inspector, id, failed, done, all), asio::detached);
    }
    all.get_future().wait();
    return millis(steadyClock::now() - start);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::size_t idle = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--consumers" && i + 1 < argc)
      kConsumers = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc)
      idle = std::stoul(argv[++i]);
    else if (a == "--json" && i + 1 < argc) {
      if (!benchfig::open(argv[++i])) {
        fmt::print(stderr, "attest_bench: cannot open {}\n", argv[i]);
        return 2;
      }
    } else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<double> direct, pinned, unpinned, fromMain;
  int baseline = 0, after = 0;
  bool failed = false;
  std::vector<common::uniqueFd> idleEnds;
  for (std::size_t i = 0; i < idle; ++i) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      fmt::print(stderr, "attest_bench: socketpair: {}\n", std::strerror(errno));
      return 1;
    }
    idleEnds.emplace_back(sv[0]);
    idleEnds.emplace_back(sv[1]);
  }
  {
    attestBench b;
    // One warm-up of each, then the rounds, interleaved so drift hits all three alike.
    b.directRound();
    b.gateRound(true, 0);
    b.gateRound(false, 1);
    b.gateRound(true, 2, true);
    baseline = settledDescriptors();
    for (int r = 0; r < rounds; ++r) {
      direct.push_back(b.directRound());
      pinned.push_back(b.gateRound(true, 3 + 3 * r));
      unpinned.push_back(b.gateRound(false, 4 + 3 * r));
      fromMain.push_back(b.gateRound(true, 5 + 3 * r, true));
    }
    // Each round leaves its listener behind (accept loops never end); nothing else may stay.
    after = settledDescriptors() - 3 * rounds;
    failed = b.failed;
  }

  double d = median(direct), p = median(pinned), u = median(unpinned), m = median(fromMain);
  auto rate = [](double ms) { return kConsumers / (ms / 1000.0); };
  fmt::print("attestation: {} consumers connecting at once, median of {} rounds{}\n", kConsumers, rounds,
             idle ? fmt::format(", {} idle connections open", idle) : "");
  fmt::print("  direct engine round trips     {:8.1f} ms  {:9.0f} /s\n", d, rate(d));
  fmt::print("  gate, peer pinned (pidfd)     {:8.1f} ms  {:9.0f} /s\n", p, rate(p));
  fmt::print("  gate, unpinned                {:8.1f} ms  {:9.0f} /s\n", u, rate(u));
  fmt::print("  gate, from the main process   {:8.1f} ms  {:9.0f} /s\n", m, rate(m));
  fmt::print("  ratio gate/direct             {:8.3f}  (goal below 1.25)\n", p / d);
  fmt::print("  ratio pinned/unpinned         {:8.3f}\n", p / u);
  fmt::print("  descriptors: baseline {}, after the rounds {}\n", baseline, after);
  auto emit = [&](const char* name, const std::vector<double>& ours, double base) {
    benchfig::figure f;
    f.bench = "attest_bench";
    f.name = name;
    f.x = kConsumers;
    f.value = median(ours);
    f.baseline = base;
    f.unit = "ms";
    if (std::string(name) == "attest") {
      f.goalOn = "ratio";
      f.goalOp = "<=";
      f.goal = 1.25;
      f.samples = ours;
      f.baselineSamples = direct;
    }
    f.extra = {{"idle", static_cast<double>(idle)}, {"rate", rate(median(ours))}, {"baseline_rate", rate(d)}};
    // Ratios pair by pair: each gate round beside the direct round made just before it.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < direct.size(); ++i) ratios.push_back(ours[i] / direct[i]);
    f.extra.emplace_back("paired_ratio", median(ratios));
    benchfig::emit(f);
  };
  emit("attest", pinned, d);
  emit("attest_unpinned", unpinned, d);
  emit("attest_from_main", fromMain, d);
  if (after != baseline) {
    fmt::print("FAIL: descriptors did not return to the baseline\n");
    failed = true;
  }
  return failed ? 1 : 0;
}
