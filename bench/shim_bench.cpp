// What the shim costs on the path of every container: its pass-through in front of real runc,
// the rewrite of a real-size bundle at create, and a burst of creates held to the resolver
// slots. Each figure is printed beside its baseline with the ratio. Runs as root inside
// tests/kit/bin/nsrun (it places its own /usr/bin/runc and resolve tool there):
//   nsrun -- build-*/shim_bench [--only passthrough|rewrite|burst] [--burst-cpus N] [--rounds N]
//                               [--burst-rounds N] [--burst-n N[,N...]] [--shim PATH] [--json FILE]
// `--json FILE` appends each figure there as a line of JSON (bench/report/figures.hpp).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shim/document.hpp"
#include "tests/kit/bench_stats.hpp"
#include "tests/kit/runc.hpp"
#include "bench/report/figures.hpp"

extern char** environ;

namespace {

using namespace kit;

// Another build of the shim can be measured in place of this tree's (--shim PATH).
std::string gShim;
std::string shimPath() { return gShim.empty() ? shimBinary() : gShim; }
using steadyClock = std::chrono::steady_clock;

double ms(steadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Spawning without pipes or polling, so the figure is the child's life and nothing of ours.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<std::string> a = argv;
  std::vector<char*> ca;
  for (auto& s : a) ca.push_back(s.data());
  ca.push_back(nullptr);
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> ce;
  for (auto& s : e) ce.push_back(s.data());
  ce.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ca[0], &fa, nullptr, ca.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto t0 = steadyClock::now();
  int rc = waitExit(spawnQuiet(argv, env));
  double t = ms(steadyClock::now() - t0);
  if (rc != 0) {
    std::string cmd;
    for (const auto& s : argv) cmd += s + " ";
    std::fprintf(stderr, "%s: exit %d\n", cmd.c_str(), rc);
    std::exit(1);
  }
  return t;
}

struct pair {
  std::vector<double> shim, base;
};

// Alternates the two so that drift on the machine falls on both alike.
pair alternate(const std::vector<std::string>& shimArgv, const std::vector<std::string>& baseArgv,
               int rounds, const std::vector<std::string>& env = {}) {
  pair p;
  for (int i = 0; i < 10; ++i) {
    timeRun(shimArgv, env);
    timeRun(baseArgv, env);
  }
  for (int i = 0; i < rounds; ++i) {
    if (i % 2) {
      p.shim.push_back(timeRun(shimArgv, env));
      p.base.push_back(timeRun(baseArgv, env));
    } else {
      p.base.push_back(timeRun(baseArgv, env));
      p.shim.push_back(timeRun(shimArgv, env));
    }
  }
  return p;
}

void printPair(const char* what, const char* shimName, const char* baseName, const pair& p) {
  double ms1 = median(p.shim), ms0 = median(p.base);
  std::printf("%s\n", what);
  std::printf("  %-44s median %8.3f ms  p10 %8.3f  p90 %8.3f\n", shimName, ms1, fractile(p.shim, 0.1),
              fractile(p.shim, 0.9));
  std::printf("  %-44s median %8.3f ms  p10 %8.3f  p90 %8.3f\n", baseName, ms0, fractile(p.base, 0.1),
              fractile(p.base, 0.9));
  std::printf("  ratio of medians %.3f, added %.3f ms\n", ms1 / ms0, ms1 - ms0);
}

// Our side, its baseline, medians and every sample.
void emitPair(const char* name, const pair& p, const char* goalOn = "", const char* goalOp = "", double goal = NAN) {
  benchfig::figure f;
  f.bench = "shim_bench";
  f.name = name;
  f.value = median(p.shim);
  f.baseline = median(p.base);
  f.unit = "ms";
  f.goalOn = goalOn;
  f.goalOp = goalOp;
  f.goal = goal;
  f.extra = {{"added_ms", f.value - f.baseline}};
  f.samples = p.shim;
  f.baselineSamples = p.base;
  benchfig::emit(f);
}

std::string copyOfTrue() { return readFile("/bin/true"); }

// ---- pass-through ------------------------------------------------------------------------

// The container is removed on every way out, early exits on a failed run included.
struct benchContainer {
  std::string root, id, cgroup;
} gContainer;

void removeContainer() {
  if (gContainer.id.empty()) return;
  run({realRunc(), "--root", gContainer.root, "delete", "--force", gContainer.id}, 30s);
  removeCgroupTree(gContainer.cgroup);
  gContainer = {};
}

void passThrough(const std::string& tmp, int rounds) {
  std::printf("== pass-through: `state` of a running busybox container (%d runs each)\n", rounds);
  std::string root = tmp + "/pt-state", bundle = tmp + "/pt-bundle", id = "bench-" + randomHex(6);
  std::string cgroup = "/zorv-e2e-bench-" + randomHex(8);
  makeBusyboxRootfs(tmp + "/rootfs");
  bundleOptions bo;
  bo.rootfs = tmp + "/rootfs";
  bo.cgroupsPath = cgroup + "/" + id;
  makeBundle(bundle, bo);
  gContainer = {root, id, cgroup};
  std::atexit(removeContainer);
  auto created = run({realRunc(), "--root", root, "create", "--bundle", bundle, id}, 30s);
  auto started = run({realRunc(), "--root", root, "start", id}, 30s);
  if (!created.ok() || !started.ok()) {
    std::fprintf(stderr, "container: %s %s\n", created.describe().c_str(), started.describe().c_str());
    std::exit(1);
  }
  auto p = alternate({shimPath(), "--root", root, "state", id}, {"/usr/bin/runc", "--root", root, "state", id},
                     rounds);
  printPair("", "zorv-oci-shim --root R state ID", "/usr/bin/runc --root R state ID", p);
  std::printf("  goal: ratio <= 1.05\n");
  emitPair("passthrough_state", p, "ratio", "<=", 1.05);
  auto floor = alternate({execThroughBin(), "--root", root, "state", id}, {"/usr/bin/runc", "--root", root, "state", id},
                         rounds);
  printPair("  for reference, the floor: a static C program that only execs /usr/bin/runc",
            "static exec-through --root R state ID", "/usr/bin/runc --root R state ID", floor);
  emitPair("floor_state", floor);
  removeContainer();

  // With a runc that does nothing, what is left is the shim's own start-up and hand-over.
  installExecutable("/usr/bin/runc", copyOfTrue());
  auto own = alternate({shimPath(), "--root", root, "state", id}, {"/usr/bin/runc", "--root", root, "state", id},
                       rounds);
  printPair("== the shim's own cost: /usr/bin/runc replaced by a copy of /bin/true", "zorv-oci-shim state (execs true)",
            "true, started directly", own);
  std::printf("  goal: added < 1 ms\n");
  emitPair("own_cost", own, "added", "<", 1.0);
  auto ownFloor = alternate({execThroughBin(), "--root", root, "state", id}, {"/usr/bin/runc", "--root", root, "state", id},
                            rounds);
  printPair("  for reference, the floor (a second exec is unavoidable)", "static exec-through (execs true)",
            "true, started directly", ownFloor);
  emitPair("floor_own_cost", ownFloor);
  auto overFloor = alternate({shimPath(), "--root", root, "state", id}, {execThroughBin(), "--root", root, "state", id},
                             rounds);
  printPair("  the shim against that floor, head to head", "zorv-oci-shim state (execs true)",
            "static exec-through (execs true)", overFloor);
  emitPair("over_floor", overFloor);
  std::printf("\n");
}

// ---- rewrite of a real-size bundle -------------------------------------------------------

std::string resolvedJson(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    char buf[96];
    // Half the names replace entries of the bundle, half are new.
    std::snprintf(buf, sizeof buf, "%s\"%s_%04d\":\"value-%d\"", i ? "," : "",
                  i % 2 ? "ZORV_PAD" : "ZORV_NEW", i, i);
    s += buf;
  }
  return s + "}";
}

shim::envValues resolvedValues(int n) {
  shim::envValues v;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s_%04d", i % 2 ? "ZORV_PAD" : "ZORV_NEW", i);
    v[name] = "value-" + std::to_string(i);
  }
  return v;
}

// handleCreate's document work, without the lookup and without ending the process on error.
bool rewriteInProcess(const std::string& path, const shim::envValues& values) {
  auto doc = shim::readJSON(path);
  if (!doc) return false;
  auto notes = shim::annotations(*doc);
  if (!notes) return false;
  auto id = shim::annotationValue(*notes, "se.zorv.config-id");
  if (!id || id->empty()) return false;
  auto process = doc->object.find("process");
  if (process == doc->object.end() || !process->second.isObject()) return false;
  auto env = shim::specEnv(process->second.object);
  if (!env) return false;
  auto injected = shim::mergeEnv(*env, values);
  if (*env) shim::storeEnv(process->second.object, **env);
  std::string keys;
  for (const auto& k : injected) {
    if (!keys.empty()) keys += ',';
    keys += k;
  }
  doc->object["annotations"].object.insert_or_assign("se.zorv.injected-keys", shim::document::makeString(keys));
  return shim::writeJSONAtomic(path, *doc).ok();
}

bool plainCopy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  ::close(in);
  std::string tmp = to + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(out);
  return ok && ::rename(tmp.c_str(), to.c_str()) == 0;
}

void rewrite(const std::string& tmp, int rounds) {
  std::string bundle = tmp + "/rw-bundle";
  bundleOptions bo;
  bo.padEnv = 400;
  bo.annotations = {{"se.zorv.config-id", "bench-app"}, {"org.example.note", std::string(2000, 'n')}};
  makeBundle(bundle, bo);
  std::string cfg = bundle + "/config.json";
  const int resolvedCount = 40;
  auto values = resolvedValues(resolvedCount);
  // The first rewrite reaches the fixed point every later one starts from.
  if (!rewriteInProcess(cfg, values)) {
    std::fprintf(stderr, "in-process rewrite failed on %s\n", cfg.c_str());
    std::exit(1);
  }
  auto size = readFile(cfg).size();
  std::printf("== rewrite of a bundle at create: %zu bytes, %d env entries, %d resolved values (%d runs each)\n",
              size, 401 + resolvedCount / 2, resolvedCount, rounds);

  pair lib;
  for (int i = 0; i < rounds + 10; ++i) {
    auto t0 = steadyClock::now();
    bool ok1 = rewriteInProcess(cfg, values);
    auto t1 = steadyClock::now();
    bool ok2 = plainCopy(cfg, bundle + "/copy.json");
    auto t2 = steadyClock::now();
    if (!ok1 || !ok2) {
      std::fprintf(stderr, "rewrite or copy failed\n");
      std::exit(1);
    }
    if (i >= 10) {
      lib.shim.push_back(ms(t1 - t0));
      lib.base.push_back(ms(t2 - t1));
    }
  }
  printPair("  in process (shim library): read, merge, serialise, write, rename vs read, write, rename",
            "readJSON..writeJSONAtomic", "plain copy + rename", lib);
  emitPair("rewrite_in_process", lib);

  // The whole create through the binary, with a resolve tool that answers at once and a runc
  // that does nothing, against copying the file with cp.
  writeFile(tmp + "/rw-resolved.json", resolvedJson(resolvedCount));
  installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
  installExecutable("/usr/bin/runc", copyOfTrue());
  std::vector<std::string> env{"ZORV_STUB_OUT=" + tmp + "/rw-resolved.json"};
  auto whole = alternate({shimPath(), "create", "--bundle", bundle, "bench"},
                         {"/bin/cp", cfg, bundle + "/copy.json"}, rounds, env);
  printPair("  whole process: zorv-oci-shim create (instant resolve tool, runc = true) vs cp",
            "zorv-oci-shim create --bundle B x", "cp B/config.json B/copy.json", whole);
  emitPair("rewrite_whole", whole);
  auto resolveOnly = alternate({"/usr/bin/zorv-config-resolve", "--schema-dir", "/opt/zorv-sdk/schema/modules", "x"},
                               {"/bin/true"}, rounds, env);
  printPair("  of which the resolve tool stand-in itself", "stub resolve tool", "true", resolveOnly);
  std::printf("\n");
}

// ---- burst of creates --------------------------------------------------------------------

struct burstResult {
  double wallMs = 0;
  int maxConcurrent = 0, starts = 0, ends = 0, failures = 0;
  int busiestHome = 0;  // most creates sharing one home slot (shim pid mod slots)
};

burstResult burstOnce(const std::string& program, const std::string& tmp, int n, int round, unsigned slots) {
  std::string dir = tmp + "/burst-" + std::to_string(round);
  ::mkdir(dir.c_str(), 0755);
  std::string log = dir + "/tool.log";
  std::string cfg = R"({"ociVersion":"1.0.2","process":{"args":["sh"],"cwd":"/","env":["PATH=/bin"]},)"
                    R"("root":{"path":"rootfs"},"annotations":{"se.zorv.config-id":"burst"}})";
  std::vector<std::string> bundles;
  for (int i = 0; i < n; ++i) {
    std::string b = dir + "/b" + std::to_string(i);
    ::mkdir(b.c_str(), 0755);
    writeFile(b + "/config.json", cfg);
    bundles.push_back(b);
  }
  std::vector<std::string> env{"ZORV_STUB_OUT=" + tmp + "/burst-resolved.json", "ZORV_STUB_LOG=" + log,
                               "ZORV_STUB_SLEEP_MS=50"};
  std::vector<pid_t> pids;
  auto t0 = steadyClock::now();
  for (int i = 0; i < n; ++i) {
    std::string id = "c";
    id += std::to_string(i);
    pids.push_back(spawnQuiet({program, "create", "--bundle", bundles[i], id}, env));
  }
  burstResult r;
  for (pid_t p : pids) r.failures += waitExit(p) != 0;
  r.wallMs = ms(steadyClock::now() - t0);

  std::vector<std::pair<long long, int>> events;
  std::map<long, int> homes;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind;
    long long ns = 0;
    long pid = 0, ppid = 0;
    f >> kind >> ns;
    if (kind == "S") {
      ++r.starts;
      f >> pid >> ppid;
      r.busiestHome = std::max(r.busiestHome, ++homes[ppid % static_cast<long>(slots)]);
      events.emplace_back(ns, +1);
    } else if (kind == "E") {
      ++r.ends;
      events.emplace_back(ns, -1);
    }
  }
  // Ends sort before starts at the same instant: a slot handed on is not an overlap.
  std::sort(events.begin(), events.end());
  int now = 0;
  for (const auto& e : events) r.maxConcurrent = std::max(r.maxConcurrent, now += e.second);
  return r;
}

unsigned affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void restrictCpus(unsigned n) {
  cpu_set_t set, mine;
  CPU_ZERO(&set);
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof mine, &mine);
  unsigned taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &set);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof set, &set);
}

void burst(const std::string& tmp, int n, unsigned cpus, int rounds) {
  static int done = 0;  // rounds of earlier sizes, so each round has a directory of its own
  if (cpus) restrictCpus(cpus);
  unsigned slots = std::max(2u, affinityCount());
  double ideal = std::ceil(static_cast<double>(n) / slots) * 50.0;
  std::printf("== burst: %d concurrent creates, resolve tool taking 50 ms, %u CPUs in the affinity set -> %u slots\n",
              n, affinityCount(), slots);
  writeFile(tmp + "/burst-resolved.json", R"({"ZORV_A":"1"})");
  installExecutable("/usr/bin/zorv-config-resolve", readFile(stubResolveBin()));
  installExecutable("/usr/bin/runc", copyOfTrue());
  std::vector<double> walls, floors;
  int worstConcurrent = 0;
  bool countsOk = true;
  for (int round = 0; round < rounds; ++round) {
    // The floor's round beside each of the shim's, so that the host's load falls on both.
    auto f = burstOnce(slotFloorBin(), tmp, n, done++, slots);
    floors.push_back(f.wallMs);
    std::printf("  round %d, slot-limited floor: wall %8.1f ms  ratio %.3f  tools at once (max) %d  starts %d ends %d\n",
                round, f.wallMs, f.wallMs / ideal, f.maxConcurrent, f.starts, f.ends);
    auto r = burstOnce(shimPath(), tmp, n, done++, slots);
    walls.push_back(r.wallMs);
    worstConcurrent = std::max(worstConcurrent, r.maxConcurrent);
    countsOk = countsOk && r.starts == n && r.ends == n && r.failures == 0;
    std::printf("  round %d: wall %8.1f ms  ideal %6.0f ms  ratio %.3f  tools at once (max) %d  starts %d ends %d "
                "failed creates %d  busiest home slot %d creates (mean %.1f)\n",
                round, r.wallMs, ideal, r.wallMs / ideal, r.maxConcurrent, r.starts, r.ends, r.failures,
                r.busiestHome, static_cast<double>(n) / slots);
  }
  double m = median(walls), floor = median(floors);
  std::printf("  median wall %.1f ms vs ideal ceil(%d/%u) x 50 ms = %.0f ms: ratio %.3f (goal <= 1.05)\n", m, n, slots,
              ideal, m / ideal);
  std::printf("  slot-limited floor (slots and tool, nothing else) %.1f ms: ratio %.3f to ideal; the shim %.3f of it\n",
              floor, floor / ideal, m / floor);
  std::printf("  most tools running at once: %d (slots %u) -> %s; every create ran its tool once: %s\n\n",
              worstConcurrent, slots, worstConcurrent <= static_cast<int>(slots) ? "within the slots" : "EXCEEDED",
              countsOk ? "yes" : "NO");
  benchfig::figure f;
  f.bench = "shim_bench";
  f.name = "burst";
  f.x = n;
  f.value = m;
  f.baseline = ideal;
  f.unit = "ms";
  f.goalOn = "ratio";
  f.goalOp = "<=";
  f.goal = 1.05;
  f.extra = {{"slots", slots}, {"most_at_once", worstConcurrent}, {"counts_ok", countsOk ? 1 : 0}, {"floor_ms", floor}};
  f.samples = walls;
  benchfig::emit(f);
  benchfig::figure fl = f;
  fl.name = "burst_floor";
  fl.value = floor;
  fl.goalOn.clear();
  fl.goalOp.clear();
  fl.goal = NAN;
  fl.extra = {{"slots", slots}};
  fl.samples = floors;
  benchfig::emit(fl);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  unsigned burstCpus = 0;
  int rounds = 300, burstRounds = 3;
  std::vector<int> burstSizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--burst-cpus" && i + 1 < argc) burstCpus = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--burst-rounds" && i + 1 < argc) burstRounds = std::atoi(argv[++i]);
    else if (a == "--shim" && i + 1 < argc) gShim = argv[++i];
    else if (a == "--burst-n" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) burstSizes.push_back(std::max(1, std::atoi(n.c_str())));
    } else if (a == "--json" && i + 1 < argc) {
      if (!benchfig::open(argv[++i])) {
        std::fprintf(stderr, "shim_bench: cannot open %s\n", argv[i]);
        return 2;
      }
    }
    else {
      std::fprintf(stderr, "usage: shim_bench [--only passthrough|rewrite|burst] [--rounds N] "
                           "[--burst-cpus N] [--burst-rounds N] [--burst-n N[,N...]] [--shim PATH] [--json FILE]\n");
      return 2;
    }
  }
  if (auto why = isolationProblem(); !why.empty()) {
    std::fprintf(stderr, "shim_bench: %s\n", why.c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string tmp = scratchDir();
  std::printf("shim: %s\n\n", shimPath().c_str());
  // Sections that replace /usr/bin/runc come after the one that needs the real one.
  if (only.empty() || only == "passthrough") passThrough(tmp, rounds);
  if (only.empty() || only == "rewrite") rewrite(tmp, rounds);
  if (burstSizes.empty()) burstSizes.push_back(200);
  if (only.empty() || only == "burst")
    for (int n : burstSizes) burst(tmp, n, burstCpus, burstRounds);
  return 0;
}
