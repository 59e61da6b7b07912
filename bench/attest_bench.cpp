// Attestation throughput: 1,000 consumers in a container cgroup connect at once to the gate's
// accept loop, whose engine stand-in answers at once; every connection is attested (credentials,
// cgroup file, one engine call). Beside it, the same number of engine round trips made directly
// through the inspector, and the gate again with the peer pinning switched off, all on io
// threads like the gate's, rounds interleaved. The consumers are a process of the container
// other than its main one, so each attestation also reads the main process's cgroup file; a
// fourth figure has the main process itself connect. Prints the ratios; checks one engine call per connection and
// that the process's descriptor count returns to its baseline.
// `--consumers N` sets how many connect at once; `--idle N` keeps N idle connections (both ends)
// open in the process beside every round, as a gate's table holds them; `--json FILE` appends
// each figure there as a line of JSON (bench/report/figures.hpp).
// `--engine podman` or `--engine containerd` puts a real engine in the stand-in's place: a
// private Podman and its API service, or a private containerd with its CRI plugin running a
// pod; the consumers sit in the cgroup of a real container of it, annotated, and the baseline
// is that engine's own inspect round trip (Podman's libpod inspect; containerd's containers and
// tasks Get), made through the gate's inspector, in the same run. Those need the private mount
// namespace of tests/kit/bin/nsrun.
// Runs as root (it places its peer in a cgroup):
//   build-*/attest_bench [rounds] [--consumers N] [--idle N] [--engine E] [--json FILE]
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
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "gate/accept.hpp"
#include "gate/attest.hpp"
#include "gate/containerd_inspector.hpp"
#include "gate/inspector.hpp"
#include "tests/kit/containerd.hpp"
#include "tests/kit/engine_standin.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/peer.hpp"
#include "tests/kit/podman.hpp"
#include "tests/kit/runc.hpp"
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

enum class engineUnderTest { dockerStandin, podman, containerd };

struct attestBench {
  // The gate's io threads: an io_context each, connections spread over them.
  gate::ioThreads io;
  asio::io_context& ioc = io[0];
  std::thread pool;
  std::string dir;
  engineUnderTest kind;
  std::string id = kit::containerId(1);
  // The Docker stand-in and the container's main process, a peer of ours; or a real engine.
  std::optional<kit::engineStandin> engine;
  std::optional<kit::podmanRig> podman;
  std::optional<kit::containerdRig> containerd;
  std::optional<kit::peerProcess> mainProcess, consumer;
  std::shared_ptr<gate::engineInspector> inspector;
  gate::engineInspectors inspectors;
  // Accept loops never end; each round gets a listener of its own, kept until the end.
  std::vector<std::unique_ptr<gate::listenSocket>> listeners;
  bool failed = false;

  explicit attestBench(engineUnderTest k) : kind(k) {
    char tmpl[] = "/tmp/zorv-attest-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    pid_t main = 0;
    if (kind == engineUnderTest::dockerStandin) {
      std::string enginePath = dir + "/docker.sock";
      engine.emplace(enginePath);
      engine->setAnnotation(id, kKey, "bench");
      mainProcess.emplace(kit::inContainer(id));
      main = mainProcess->pid();
      engine->setMainPid(id, main);
      inspector = std::make_shared<gate::dockerInspector>(enginePath);
      inspectors.docker = inspector;
    } else if (kind == engineUnderTest::podman) {
      main = startPodman();
      inspector = std::make_shared<gate::podmanInspector>(kit::podmanRig::socket);
      inspectors.podman = inspector;
    } else {
      main = startPod();
      inspector = std::make_shared<gate::containerdInspector>(containerd->socket(),
                                                              kit::containerdRig::criNamespace);
      inspectors.containerd = inspector;
    }
    // The consumer is another process of the container: the gate reads the cgroup of the
    // container's main process too, as it does for every process but that one.
    consumer.emplace(kit::inCgroupOfProcess(main));
    // The same io threads as the gate's.
    pool = std::thread([this] { io.run(); });
  }
  ~attestBench() {
    io.stop();
    pool.join();
    listeners.clear();
    consumer.reset();
    mainProcess.reset();
    inspector.reset();
    inspectors = {};
    engine.reset();
    podman.reset();
    containerd.reset();
    std::filesystem::remove_all(dir);
  }

  // A private Podman and its API service, running one annotated container; its main pid.
  pid_t startPodman() {
    podman.emplace();
    std::string why = podman->start(dir + "/podman");
    if (!why.empty()) throw std::runtime_error("Podman cannot run: " + why);
    kit::makeBusyboxRootfs(dir + "/rootfs");
    std::string image = podman->importRootfs(dir + "/rootfs", "localhost/zorv-bench/busybox:1");
    id = podman->runDetached({"--annotation", std::string(kKey) + "=bench", image, "sleep", "3600"});
    return podman->mainPid(id);
  }

  // A private containerd with its CRI plugin, running a pod whose container carries the pod's
  // annotation, in the kubelet's cgroupfs layout; the container's main pid.
  pid_t startPod() {
    containerd.emplace();
    kit::makeBusyboxRootfs(dir + "/rootfs");
    kit::containerdRig::criSetup cri{kit::realRunc(), "docker.io/zorv-e2e/busybox:1"};
    std::string why = containerd->start(dir + "/containerd", std::chrono::seconds(30), &cri);
    if (!why.empty()) throw std::runtime_error("containerd cannot run: " + why);
    std::string image = containerd->importImage(dir + "/rootfs", {"PATH=/bin"},
                                                kit::containerdRig::criNamespace);
    std::string pod = R"({"name":"bench","uid":"uid-1","annotations":{"se.zorv.config-id":"bench"},)"
                      R"("handler":"zorv","cgroupParent":"/)" + containerd->ns() +
                      R"(/kubepods/besteffort/pod0b3c4d5e-0000-4000-8000-00000000be9c"})";
    auto cri_ = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"/usr/bin/python3", ZORV_CRI_CLIENT, containerd->socket()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = kit::run(argv, std::chrono::seconds(90));
      if (!r.ok()) throw std::runtime_error("CRI " + args[0] + ": " + r.describe());
      return kit::lines(r.out).at(0);
    };
    std::string podId = cri_({"run-pod", pod});
    id = cri_({"create", podId,
               R"({"name":"app","image":")" + image + R"(","command":["sleep","3600"],"pod":)" + pod + "}"});
    kit::run({"/usr/bin/python3", ZORV_CRI_CLIENT, containerd->socket(), "start", id},
             std::chrono::seconds(90));
    pid_t main = 0;
    kit::waitUntil([&] {
      for (const auto& l : kit::lines(containerd->ctrIn(kit::containerdRig::criNamespace, {"task", "ls"}).out)) {
        if (l.rfind(id, 0) == 0 && l.find("RUNNING") != std::string::npos)
          main = static_cast<pid_t>(std::atoi(l.c_str() + id.size()));
      }
      return main > 0;
    }, std::chrono::seconds(20));
    if (main <= 0) throw std::runtime_error("the pod's container never ran");
    return main;
  }

  std::string engineName() const {
    switch (kind) {
      case engineUnderTest::dockerStandin: return "Docker Engine stand-in";
      case engineUnderTest::podman: return "Podman (real, its API service)";
      case engineUnderTest::containerd: return "containerd CRI (real)";
    }
    return "";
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

    int callsBefore = engine ? engine->calls(id) : 0;
    std::atomic<int> done{0}, admitted{0};
    std::promise<void> all;
    gate::attestOptions options;
    options.pinPeer = pinned;
    std::mutex firstMu;
    std::string firstError;
    gate::connectionHandler handler = [&](gate::connection conn) -> asio::awaitable<void> {
      gate::attestResult r = co_await gate::attest(conn, inspectors, kKey, options);
      if (r && r->identity == "bench") admitted.fetch_add(1);
      if (!r) {
        std::lock_guard lock(firstMu);
        if (firstError.empty()) firstError = r.error();
      }
      // Closed before it counts: a round is over only when its connections are.
      boost::system::error_code ignored;
      conn.close(ignored);
      if (done.fetch_add(1) + 1 == kConsumers) all.set_value();
    };
    auto start = steadyClock::now();
    gate::judgedHandler judged = [handler](gate::connection conn,
                                           gate::judgement held) -> asio::awaitable<void> {
      gate::judgement whileServed = std::move(held);
      co_await handler(std::move(conn));
    };
    asio::co_spawn(ioc, gate::accept(*listener, "gate socket", judged, gate::acceptLimits{}, &io),
                   asio::detached);
    all.get_future().wait();
    double ms = millis(steadyClock::now() - start);
    listeners.push_back(std::move(listener));

    if (admitted != kConsumers) {
      fmt::print("FAIL: {} of {} consumers admitted (first refusal: {})\n", admitted.load(),
                 kConsumers, firstError);
      failed = true;
    }
    // The real engines count no calls for us; the stand-in does.
    if (engine && engine->calls(id) - callsBefore != kConsumers) {
      fmt::print("FAIL: {} engine calls for {} connections\n", engine->calls(id) - callsBefore,
                 kConsumers);
      failed = true;
    }
    return ms;
  }

  double directRound() {
    std::atomic<int> done{0};
    std::promise<void> all;
    auto start = steadyClock::now();
    for (int i = 0; i < kConsumers; ++i) {
      // The closure dies with this iteration: what the call needs travels as its arguments.
      auto one = [](gate::engineInspector& from, std::string container, bool& bad,
                    std::atomic<int>& finished, std::promise<void>& last) -> asio::awaitable<void> {
        auto r = co_await from.annotation(std::move(container), kKey);
        if (!r || r->value != "bench") bad = true;
        if (finished.fetch_add(1) + 1 == kConsumers) last.set_value();
      };
      asio::co_spawn(io.next(), one(*inspector, id, failed, done, all), asio::detached);
    }
    all.get_future().wait();
    return millis(steadyClock::now() - start);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::size_t idle = 0;
  engineUnderTest kind = engineUnderTest::dockerStandin;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--consumers" && i + 1 < argc)
      kConsumers = std::max(1, std::atoi(argv[++i]));
    else if (a == "--engine" && i + 1 < argc) {
      std::string e = argv[++i];
      if (e == "podman")
        kind = engineUnderTest::podman;
      else if (e == "containerd")
        kind = engineUnderTest::containerd;
      else if (e != "docker") {
        fmt::print(stderr, "attest_bench: --engine docker, podman or containerd\n");
        return 2;
      }
    }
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
  const bool standin = kind == engineUnderTest::dockerStandin;
  std::string engineName;
  try {
    attestBench b(kind);
    engineName = b.engineName();
    // One warm-up of each, then the rounds, interleaved so drift hits all of them alike. A real
    // engine's container has a main process of its own, which cannot be made to connect.
    b.directRound();
    b.gateRound(true, 0);
    if (standin) {
      b.gateRound(false, 1);
      b.gateRound(true, 2, true);
    }
    baseline = settledDescriptors();
    int perRound = standin ? 3 : 1;
    for (int r = 0; r < rounds; ++r) {
      direct.push_back(b.directRound());
      pinned.push_back(b.gateRound(true, 3 + 3 * r));
      if (!standin) continue;
      unpinned.push_back(b.gateRound(false, 4 + 3 * r));
      fromMain.push_back(b.gateRound(true, 5 + 3 * r, true));
    }
    // Each round leaves its listener behind (accept loops never end); nothing else may stay.
    after = settledDescriptors() - perRound * rounds;
    failed = b.failed;
  } catch (const std::exception& e) {
    fmt::print(stderr, "attest_bench: {}\n", e.what());
    return 1;
  }

  double d = median(direct), p = median(pinned);
  auto rate = [](double ms) { return kConsumers / (ms / 1000.0); };
  fmt::print("attestation against the {}: {} consumers connecting at once, median of {} rounds{}\n",
             engineName, kConsumers, rounds,
             idle ? fmt::format(", {} idle connections open", idle) : "");
  fmt::print("  direct engine round trips     {:8.1f} ms  {:9.0f} /s\n", d, rate(d));
  fmt::print("  gate, peer pinned (pidfd)     {:8.1f} ms  {:9.0f} /s\n", p, rate(p));
  if (standin) {
    double u = median(unpinned), m = median(fromMain);
    fmt::print("  gate, unpinned                {:8.1f} ms  {:9.0f} /s\n", u, rate(u));
    fmt::print("  gate, from the main process   {:8.1f} ms  {:9.0f} /s\n", m, rate(m));
    fmt::print("  ratio gate/direct             {:8.3f}  (goal below 1.25)\n", p / d);
    fmt::print("  ratio pinned/unpinned         {:8.3f}\n", p / u);
  } else {
    fmt::print("  ratio gate/direct             {:8.3f}\n", p / d);
  }
  fmt::print("  descriptors: baseline {}, after the rounds {}\n", baseline, after);
  auto emit = [&](const char* name, const std::vector<double>& ours, double base) {
    benchfig::figure f;
    f.bench = "attest_bench";
    f.name = name;
    f.x = kConsumers;
    f.value = median(ours);
    f.baseline = base;
    f.unit = "ms";
    if (std::string(name) == "attest" && standin) {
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
  if (standin) {
    emit("attest", pinned, d);
    emit("attest_unpinned", unpinned, d);
    emit("attest_from_main", fromMain, d);
  } else {
    emit(kind == engineUnderTest::podman ? "attest_podman" : "attest_containerd", pinned, d);
  }
  if (after != baseline) {
    fmt::print("FAIL: descriptors did not return to the baseline\n");
    failed = true;
  }
  return failed ? 1 : 0;
}
