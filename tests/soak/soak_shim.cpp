// The shim under killed processes and contention: create and exec cycles with real runc and a
// busybox rootfs, two resolver slots shared by several workers, SIGKILL and SIGTERM to shims in
// the middle of a resolve, SIGKILL to the resolve tool, and two creates on one bundle at once,
// while a reader parses every version of each config.json. Run inside tests/kit/bin/nsrun:
//   soak_shim --duration S --out DIR [--cycles N] [--smoke]
// Exit status 0 only when every invariant held.
#include <dirent.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "tests/kit/runc.hpp"
#include "tests/soak/soak_main.hpp"
#include "tests/soak/soak_tally.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;

constexpr int kSlots = 2;  // every shim runs on a two-processor affinity set
constexpr const char* kTool = "/usr/bin/zorv-config-resolve";
constexpr const char* kSlotDir = "/run/zorv-sdk/resolver-slots";

struct soakOptions {
  int duration = 600;
  int cycles = 1000;
  int workers = 6;
  std::size_t padEnv = 10000;  // about 1 MB of config.json, so a torn write shows
  std::string out = ".";
  // Faults left out (--skip), only to see what else holds on a build one of them breaks:
  // kill-shim, kill-tool, pair.
  std::set<std::string> skip;
};

soakTally tally;
std::atomic<long> cyclesStarted{0};
std::string stateDir = "/run/soak-runc";
std::string cgroupParent;

thread_local std::mt19937_64 rng{std::random_device{}()};
int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// The fields of /proc/PID/stat after the name (state, ppid, pgrp, session, tty_nr, tpgid, flags,
// ...); none when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = kit::readFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}
std::string procState(pid_t pid) {
  auto fields = statFields(pid);
  return fields.empty() ? "" : fields[0];
}
bool alive(pid_t pid) {
  std::string s = procState(pid);
  return !s.empty() && s != "Z" && s != "X";
}

// Whether the process is being ended with its holder: SIGKILL pending (the shim's death signal
// to its tool), or its parent exiting or gone. A killed holder's slot is free at once, as the
// slot rules have it, while its tool may take a moment to die; that the tool does end is
// "no resolve tool outlives its shim"'s to judge, not the slot count's.
bool endingWithItsHolder(pid_t pid) {
  std::string status = kit::readFile(fmt::format("/proc/{}/status", pid));
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    auto at = status.find(field);
    if (at == std::string::npos) continue;
    unsigned long long pending = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    if (pending & (1ull << (SIGKILL - 1))) return true;
  }
  auto ppidAt = status.find("\nPPid:");
  if (ppidAt == std::string::npos) return true;
  auto parent = statFields(std::atoi(status.c_str() + ppidAt + 6));
  if (parent.size() < 7 || parent[0] == "Z" || parent[0] == "X") return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING, in the flags field
  return (std::strtoul(parent[6].c_str(), nullptr, 10) & kExiting) != 0;
}

// Live resolve tools, counted from /proc: the slots must bound them at every moment.
// Only this namespace's: other soaks and tests on the host run tools at the same path.
std::vector<pid_t> runningTools() {
  static const std::string ownNs = [] {
    char b[128];
    ssize_t n = ::readlink("/proc/self/ns/mnt", b, sizeof b - 1);
    return std::string(b, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    char exe[256];
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", p).c_str(), exe, sizeof exe - 1);
    if (n <= 0 || std::string_view(exe, static_cast<std::size_t>(n)) != kTool) continue;
    char ns[128];
    ssize_t m = ::readlink(fmt::format("/proc/{}/ns/mnt", p).c_str(), ns, sizeof ns - 1);
    if (m <= 0 || std::string_view(ns, static_cast<std::size_t>(m)) != ownNs) continue;
    if (alive(p) && !endingWithItsHolder(p)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

struct spawnedShim {
  pid_t pid = -1;
  std::string out, err;
};

// Starts argv with stdout and stderr in files, pinned to two processors (which makes the shim
// count two resolver slots), with extra environment entries.
spawnedShim spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stem,
              int cpuBase) {
  spawnedShim s;
  s.out = stem + ".out";
  s.err = stem + ".err";
  common::uniqueFd in(kit::openForChild("/dev/null", O_RDONLY));
  common::uniqueFd o(kit::openForChild(s.out, O_WRONLY | O_CREAT | O_TRUNC));
  common::uniqueFd e(kit::openForChild(s.err, O_WRONLY | O_CREAT | O_TRUNC));
  kit::launchSpec spec;
  spec.argv = argv;
  spec.addEnv = env;
  spec.fds = {{0, in.get()}, {1, o.get()}, {2, e.get()}};
  spec.closeFrom = 3;
  spec.cpus = {cpuBase, cpuBase + 1};
  s.pid = kit::launch(spec).release();
  return s;
}

// The status as waitpid gives it; the process is killed after the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout = 120s) {
  if (auto status = kit::waitFor(pid, timeout)) return *status;
  tally.add("shim: processes killed by the soak's own time limit");
  return kit::killAndReap(pid, SIGKILL);
}

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The resolve tool started by this shim, from the stub's start records written since `from`
// (pids are reused over a long run, so older records may name another shim's tool).
pid_t toolOf(const std::string& log, std::size_t from, pid_t shim, std::chrono::milliseconds timeout) {
  auto end = steadyClock::now() + timeout;
  while (steadyClock::now() < end) {
    std::string text = kit::readFile(log);
    std::istringstream in(text.size() > from ? text.substr(from) : std::string());
    std::string kind;
    long long ns;
    pid_t pid, ppid;
    std::string rest;
    while (in >> kind) {
      if (kind == "S" && in >> ns >> pid >> ppid && ppid == shim) return pid;
      std::getline(in, rest);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

class shimWorker {
 public:
  shimWorker(int index, const soakOptions& o, const std::string& rootfs, steadyClock::time_point deadline)
      : i_(index), o_(o), deadline_(deadline) {
    dir_ = kit::caseDir();
    bundle_ = dir_ + "/bundle";
    kit::bundleOptions bo;
    bo.rootfs = rootfs;
    bo.env = {"PATH=/bin", "OWN=1"};
    bo.padEnv = o.padEnv;
    bo.annotations = {{"se.zorv.config-id", fmt::format("soak-{}", index)}};
    bo.cgroupsPath = cgroupParent + "/PLACEHOLDER";
    kit::makeBundle(bundle_, bo);
    template_ = kit::readFile(bundle_ + "/config.json");
    kit::writeFile(dir_ + "/process.json",
                   R"({"args":["env"],"cwd":"/","env":["PATH=/bin"],"terminal":false,"user":{"uid":0,"gid":0}})");
    log_ = dir_ + "/stub.log";
  }

  void run() {
    try {
      cycles();
    } catch (const std::exception& e) {
      tally.violate("the soak ran to its end", e.what());
    }
  }

 private:
  void cycles() {
    std::thread reader([this] { readLoop(); });
    while (steadyClock::now() < deadline_ && cyclesStarted++ < o_.cycles) {
      int roll = uniform(0, 99);
      auto on = [&](const char* fault) { return !o_.skip.count(fault); };
      try {
        if (roll < 60) normal();
        else if (roll < 75 && on("kill-shim")) killShim(roll < 68 ? SIGKILL : SIGTERM);
        else if (roll < 85 && roll >= 75 && on("kill-tool")) killTool();
        else if (roll >= 85 && on("pair")) pair();
        else normal();
      } catch (const std::exception& e) {
        tally.violate("the soak ran to its end", e.what());
      }
    }
    stopReader_ = true;
    reader.join();
    auto left = kit::listDir(bundle_);
    if (left != std::vector<std::string>{"config.json"})
      tally.violate("no temporary or staged file is left behind",
                    fmt::format("bundle {} holds {} entries at the end", bundle_, left.size()));
  }

  // The bundle back to its original spec with a new cgroup path, through a rename so the
  // reader never sees this process's own writes half done.
  void restore(const std::string& id) {
    std::string spec = template_;
    auto at = spec.find("PLACEHOLDER");
    spec.replace(at, 11, id);
    std::string tmp = dir_ + "/restore.tmp";
    kit::writeFile(tmp, spec);
    if (::rename(tmp.c_str(), (bundle_ + "/config.json").c_str()) != 0) throw std::runtime_error("soak: restore");
    current_ = spec;
  }

  std::string newId() { return fmt::format("soak-{}-{}", i_, ++n_); }

  // Values the stub prints for one cycle.
  std::map<std::string, std::string> values(const std::string& file) {
    std::map<std::string, std::string> v{{"ZORV_S1", kit::randomHex(8)},
                                         {"ZORV_S2", "v w=" + kit::randomHex(4)},
                                         {"ZORV_S3", kit::randomHex(16)}};
    std::string json = "{";
    for (auto& [k, val] : v) json += fmt::format(R"({}"{}":"{}")", json.size() > 1 ? "," : "", k, val);
    kit::writeFile(file, json + "}");
    return v;
  }

  std::vector<std::string> stubEnv(const std::string& outFile, int sleepMs) {
    return {"ZORV_STUB_OUT=" + outFile, "ZORV_STUB_LOG=" + log_, fmt::format("ZORV_STUB_SLEEP_MS={}", sleepMs)};
  }

  spawnedShim create(const std::string& id, const std::vector<std::string>& env) {
    return spawn({kit::shimBinary(), "--root", stateDir, "create", "--bundle", bundle_, id}, env,
                 dir_ + "/" + id + ".create", 2 * i_);
  }

  void discard(const std::string& id) {
    kit::run({"/usr/bin/runc", "--root", stateDir, "delete", "--force", id}, 30s);
    ::unlink((dir_ + "/" + id + ".create.out").c_str());
    ::unlink((dir_ + "/" + id + ".create.err").c_str());
  }

  void checkNoLeftovers(const char* when) {
    auto names = kit::listDir(bundle_);
    if (names != std::vector<std::string>{"config.json"})
      tally.violate("no temporary or staged file is left behind",
                    fmt::format("after {}: bundle holds {}", when, fmt::join(names, " ")));
  }

  // Starts the created container and checks what an exec through the shim sees.
  void startAndExec(const std::string& id, const std::map<std::string, std::string>& want) {
    auto started = kit::run({"/usr/bin/runc", "--root", stateDir, "start", id}, 30s);
    if (!started.ok()) {
      tally.violate("every surviving container has exactly the injected variables",
                    fmt::format("{}: runc start: {}", id, started.describe()));
      return;
    }
    auto ex = kit::run({kit::shimBinary(), "--root", stateDir, "exec", "--process", dir_ + "/process.json", id}, 30s);
    if (!ex.ok()) {
      tally.violate("every surviving container has exactly the injected variables",
                    fmt::format("{}: exec through the shim: {}", id, ex.describe()));
      return;
    }
    tally.add("shim: execs served");
    std::map<std::string, int> seen;
    std::istringstream in(ex.out);
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("ZORV_")) continue;
      auto eq = l.find('=');
      std::string k = l.substr(0, eq), v = l.substr(eq + 1);
      auto it = want.find(k);
      if (it == want.end() || it->second != v || ++seen[k] > 1)
        tally.violate("every surviving container has exactly the injected variables",
                      fmt::format("{}: exec saw {}", id, l));
    }
    for (auto& [k, v] : want)
      if (!seen.count(k))
        tally.violate("every surviving container has exactly the injected variables",
                      fmt::format("{}: exec lacks {}", id, k));
  }

  void normal() {
    std::string id = newId();
    restore(id);
    auto want = values(dir_ + "/values.json");
    auto s = create(id, stubEnv(dir_ + "/values.json", uniform(10, 150)));
    int st = waitFor(s.pid);
    tally.add("shim: creates attempted");
    if (!exitedZero(st)) {
      tally.violate("an undisturbed create succeeds", fmt::format("{}: {}", id, kit::lastLine(kit::readFile(s.err))));
      discard(id);
      return;
    }
    tally.add("shim: creates served");
    checkNoLeftovers("a create");
    startAndExec(id, want);
    discard(id);
  }

  void killShim(int sig) {
    std::string id = newId();
    restore(id);
    values(dir_ + "/values.json");
    std::size_t from = kit::readFile(log_).size();
    auto s = create(id, stubEnv(dir_ + "/values.json", 3000));
    pid_t tool = toolOf(log_, from, s.pid, 20s);
    if (tool > 0) std::this_thread::sleep_for(millis(uniform(0, 200)));
    ::kill(s.pid, sig);
    int st = waitFor(s.pid);
    tally.add(sig == SIGKILL ? "faults: shims killed with SIGKILL during a resolve"
                             : "faults: shims ended with SIGTERM during a resolve");
    if (tool > 0) {
      bool outlived = !kit::waitUntil([&] { return !alive(tool); }, 1000ms);
      if (outlived)
        tally.violate("no resolve tool outlives its shim",
                      fmt::format("tool {} still runs after its shim {} got signal {}", tool, s.pid, sig));
    } else {
      tally.add("faults: shim signals that landed before the tool started");
    }
    if (sig == SIGTERM && WIFEXITED(st) && WEXITSTATUS(st) == 0)
      tally.violate("a shim ended during a resolve never reports success", id);
    discard(id);
  }

  void killTool() {
    std::string id = newId();
    restore(id);
    values(dir_ + "/values.json");
    std::size_t from = kit::readFile(log_).size();
    auto s = create(id, stubEnv(dir_ + "/values.json", 3000));
    pid_t tool = toolOf(log_, from, s.pid, 60s);
    if (tool > 0) ::kill(tool, SIGKILL);
    int st = waitFor(s.pid);
    tally.add("faults: resolve tools killed with SIGKILL");
    std::string err = kit::readFile(s.err);
    if (tool > 0 && (!WIFEXITED(st) || WEXITSTATUS(st) != 1 || err.find("signal: killed") == std::string::npos))
      tally.violate("a killed resolve tool fails the create with its cause",
                    fmt::format("{}: status {:#x}: {}", id, st, kit::lastLine(err)));
    if (kit::readFile(bundle_ + "/config.json") != current_)
      tally.violate("a failed create leaves config.json as it was", id);
    checkNoLeftovers("a failed create");
    discard(id);
  }

  // Two creates on one bundle: the same identity, so the same values for both.
  void pair() {
    std::string a = newId(), b = newId();
    restore(a);
    auto want = values(dir_ + "/values.json");
    auto env = stubEnv(dir_ + "/values.json", uniform(10, 100));
    auto sa = create(a, env);
    auto sb = create(b, env);
    int stA = waitFor(sa.pid), stB = waitFor(sb.pid);
    tally.add("shim: creates attempted", 2);
    tally.add("faults: concurrent creates on one bundle");
    for (auto& [id, st, s] : {std::tuple{a, stA, sa}, std::tuple{b, stB, sb}}) {
      if (!exitedZero(st)) {
        // One bundle gives both containers one cgroupsPath, and runc itself may refuse the
        // second container of a shared cgroup; what is judged here is the shim's own part.
        std::string last = kit::lastLine(kit::readFile(s.err));
        if (last.find("zorv-oci-shim: ") == std::string::npos && last.find("runc create failed") != std::string::npos) {
          tally.add("runc: a container of a shared cgroup refused after the shim handed over");
          continue;
        }
        tally.violate("concurrent creates on one bundle both complete", fmt::format("{}: {}", id, last));
        continue;
      }
      tally.add("shim: creates served");
    }
    checkNoLeftovers("two concurrent creates");
    if (exitedZero(stA)) startAndExec(a, want);
    if (exitedZero(stB)) startAndExec(b, want);
    discard(a);
    discard(b);
  }

  void readLoop() {
    std::string path = bundle_ + "/config.json";
    while (!stopReader_) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        tally.violate("a reader never sees a partial config.json",
                      fmt::format("open {}: {}", path, std::strerror(errno)));
        continue;
      }
      std::string text;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      rapidjson::Document d;
      d.Parse(text.c_str(), text.size());
      tally.add("shim: config.json versions read by the concurrent reader");
      if (d.HasParseError() || !d.IsObject())
        tally.violate("a reader never sees a partial config.json",
                      fmt::format("{} bytes that do not parse", text.size()));
      std::this_thread::sleep_for(1ms);
    }
  }

  int i_;
  const soakOptions& o_;
  steadyClock::time_point deadline_;
  std::string dir_, bundle_, template_, current_, log_;
  long n_ = 0;
  std::atomic<bool> stopReader_{false};
};

std::set<std::string> runNames(const std::string& dir) {
  std::set<std::string> out;
  for (auto& n : kit::listDir(dir)) {
    std::string p = dir + "/" + n;
    out.insert(p);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto sub = runNames(p);
      out.insert(sub.begin(), sub.end());
    }
  }
  return out;
}

int run(const soakOptions& o) {
  auto t0 = steadyClock::now();
  for (auto name : {"the soak ran to its end", "an undisturbed create succeeds",
                    "a reader never sees a partial config.json",
                    "resolve tools running at once never exceed the slot count",
                    "no resolve tool outlives its shim", "no slot stays held after its holder died",
                    "no temporary or staged file is left behind", "concurrent creates on one bundle both complete",
                    "a killed resolve tool fails the create with its cause",
                    "a failed create leaves config.json as it was",
                    "every surviving container has exactly the injected variables"})
    tally.invariant(name);
  if (auto p = kit::isolationProblem(); !p.empty()) throw std::runtime_error("soak: not isolated: " + p);
  std::string dir = kit::caseDir();
  kit::makeBusyboxRootfs(dir + "/rootfs");
  kit::installExecutable(kTool, kit::readFile(kit::stubResolveBin()));
  cgroupParent = "/zorv-soak-" + kit::randomHex(8);
  ::mkdir(stateDir.c_str(), 0700);
  auto runBefore = runNames("/run");

  auto deadline = t0 + std::chrono::seconds(o.duration);
  std::vector<std::unique_ptr<shimWorker>> workers;
  for (int i = 0; i < o.workers; ++i) workers.push_back(std::make_unique<shimWorker>(i, o, dir + "/rootfs", deadline));

  std::atomic<bool> stopSampler{false};
  std::atomic<std::size_t> maxTools{0};
  std::thread sampler([&] {
    bool over = false;
    while (!stopSampler) {
      auto tools = runningTools();
      maxTools = std::max(maxTools.load(), tools.size());
      if (tools.size() > static_cast<std::size_t>(kSlots) && !over)
        tally.violate("resolve tools running at once never exceed the slot count",
                      fmt::format("{} resolve tools running with {} slots", tools.size(), kSlots));
      over = tools.size() > static_cast<std::size_t>(kSlots);
      std::this_thread::sleep_for(5ms);
    }
  });

  {
    std::vector<std::thread> ts;
    for (auto& w : workers) ts.emplace_back([&w] { w->run(); });
    for (auto& t : ts) t.join();
  }
  workers.clear();
  kit::waitUntil([] { return runningTools().empty(); }, 10s);
  stopSampler = true;
  sampler.join();
  tally.meta("shim.max_tools_at_once", std::to_string(maxTools.load()));
  tally.meta("shim.slots", std::to_string(kSlots));
  tally.meta("shim.workers", std::to_string(o.workers));
  std::string skipped;
  for (auto& k : o.skip) skipped += (skipped.empty() ? "" : ",") + k;
  tally.meta("shim.skipped_faults", skipped.empty() ? "none" : skipped);

  for (int i = 0; i < kSlots; ++i) {
    std::string p = fmt::format("{}/{}", kSlotDir, i);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      tally.violate("no slot stays held after its holder died", fmt::format("slot {} is still locked", i));
    ::close(fd);
  }
  for (auto& n : runNames("/run")) {
    if (runBefore.count(n) || n.starts_with("/run/zorv-sdk")) continue;
    tally.violate("no temporary or staged file is left behind", "left in /run: " + n);
  }
  auto left = kit::removeCgroupTree(cgroupParent);
  if (!left.empty()) tally.violate("the soak ran to its end", "cgroups left behind: " + left.front());
  tally.meta("shim.duration_seconds", fmt::format("{:.0f}", std::chrono::duration<double>(steadyClock::now() - t0).count()));
  return 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  soak::soakOptions o;
  auto own = [&](const std::string& a, const std::function<std::string()>& next) {
    if (a == "--cycles") {
      o.cycles = std::stoi(next());
    } else if (a == "--smoke") {
      o.workers = 3;
      o.padEnv = 4000;
    } else {
      return false;
    }
    return true;
  };
  if (!soak::parseOptions(argc, argv, o,
                          "usage: soak_shim [--duration S] [--out DIR] [--cycles N] [--smoke] [--skip A,B]", own))
    return 2;
  // The smoke shares its minute with the gate's: leave time to clean up.
  if (o.duration <= 90) o.duration = std::max(10, o.duration - 15);
  return soak::runAndReport(soak::tally, "shim", o.out, [&] {
    soak::run(o);
  });
}
