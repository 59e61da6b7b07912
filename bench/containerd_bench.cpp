// What the shim costs a container start under a real containerd: `ctr run -d` (the container
// record and its snapshot, the task shim's start, the runtime's create, then its start) with
// plain runc as the runc binary, beside the same with the shim passing through and with the
// shim injecting a resolved configuration. One containerd, rounds interleaved, medians and their ratios. Runs as root
// inside tests/kit/bin/nsrun (it places its own resolve tool there):
//   nsrun -- build-*/containerd_bench [--rounds N] [--json FILE]
// `--json FILE` appends each figure there as a line of JSON (bench/report/figures.hpp).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/kit/bench_stats.hpp"
#include "tests/kit/containerd.hpp"
#include "tests/kit/runc.hpp"
#include "bench/report/figures.hpp"

namespace {

using namespace kit;
using steadyClock = std::chrono::steady_clock;

struct variant {
  const char* name;
  std::string binary;
  std::vector<std::string> annotation;
  std::vector<double> ms;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "containerd_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--json") == 0 && !benchfig::open(argv[i + 1])) die("cannot open the --json file");
  }
  if (auto why = isolationProblem(); !why.empty()) die(why);
  std::string tmp = caseDir();
  installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
  writeFile(tmp + "/resolved.json", R"({"ZORV_B":"x=y z","ZORV_A":"1"})");
  // The task shim hands containerd's environment on to the runtime, and the shim to the tool.
  ::setenv("ZORV_STUB_OUT", (tmp + "/resolved.json").c_str(), 1);
  makeBusyboxRootfs(tmp + "/rootfs");
  containerdRig containerd;
  if (auto why = containerd.start(tmp + "/containerd"); !why.empty()) die("containerd cannot start: " + why);
  std::string image = containerd.importImage(tmp + "/rootfs", {"PATH=/bin", "ZORV_A=from-image"});

  std::vector<variant> variants{
      {"plain runc", realRunc(), {}, {}},
      {"zorv-oci-shim, no annotation", shimBinary(), {}, {}},
      {"zorv-oci-shim, injecting 2 values", shimBinary(), {"--annotation", "se.zorv.config-id=bench"}, {}},
  };
  // One unmeasured round first: the image's snapshot and the page cache are warm for all.
  for (int round = -1; round < rounds; ++round) {
    for (auto& v : variants) {
      std::string id = "bench-" + randomHex(8);
      std::vector<std::string> args{"run", "-d", "--runc-binary", v.binary};
      args.insert(args.end(), v.annotation.begin(), v.annotation.end());
      args.insert(args.end(), {image, id, "sleep", "60"});
      auto t0 = steadyClock::now();
      auto started = containerd.ctr(args);
      auto t1 = steadyClock::now();
      if (!started.ok()) die(std::string(v.name) + ": ctr run: " + started.describe());
      if (round >= 0) v.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      containerd.ctr({"task", "kill", "-s", "SIGKILL", id});
      waitUntil([&] { return containerd.ctr({"task", "delete", id}).ok(); }, 20s);
      containerd.ctr({"container", "delete", id});
    }
  }

  std::printf("== %s: `ctr run -d` of a busybox container (%d runs each, interleaved)\n",
              lastLine(run({"/usr/bin/containerd", "--version"}).out).c_str(), rounds);
  double base = median(variants[0].ms);
  for (const auto& v : variants) {
    double m = median(v.ms);
    std::printf("  %-36s median %8.3f ms  p10 %8.3f  p90 %8.3f  ratio %.3f  added %+.3f ms\n", v.name, m,
                fractile(v.ms, 0.1), fractile(v.ms, 0.9), m / base, m - base);
    if (&v == &variants[0]) continue;
    benchfig::figure f;
    f.bench = "containerd_bench";
    f.name = v.name;
    f.value = m;
    f.baseline = base;
    f.unit = "ms";
    f.samples = v.ms;
    f.baselineSamples = variants[0].ms;
    benchfig::emit(f);
  }
  return 0;
}
