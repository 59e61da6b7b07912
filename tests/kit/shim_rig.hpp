// shimRig: the real zorv-oci-shim run in each test case's namespace over a recording runc.
// Drives the real zorv-oci-shim inside the private namespace of each test case, with the
// runtime recorder standing in for /usr/bin/runc and the resolve tool.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/fd.hpp"
#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"

namespace kit {

namespace fs = std::filesystem;
using argList = std::vector<std::string>;
using common::json::value;

inline const std::string kRunc = "/usr/bin/runc";
inline const std::string kResolve = "/usr/bin/zorv-config-resolve";
inline const std::string kResolveCmd[] = {kResolve, "--schema-dir", "/opt/zorv-sdk/schema/modules"};

struct shimOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// One recorded run of a stand-in.
struct recordedCall {
  long pid = 0;
  long ppid = 0;
  std::string sigIgn, sigBlk;  // as /proc/<pid>/status shows them
  int live = 0;                // runs alive when it started (with a census)
  argList argv;
  std::vector<std::string> env;
  std::vector<std::pair<int, std::string>> fds;  // descriptor, readlink target
  std::vector<int> inheritable;
  std::vector<std::pair<std::string, std::string>> staged;
};

inline std::string jsonString(std::string_view s) {
  std::string out;
  common::json::appendString(out, s);
  return out;
}

class shimRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit::isolated()) << "run through tests/kit/bin/nsrun";
    tmp_ = kit::testTmp();
    stubs_ = tmp_ + "/stub";
    fs::create_directories(stubs_);
    ::setenv("ZORV_STUB_DIR", stubs_.c_str(), 1);
    install(kRunc);
    install(kResolve);
  }

  // tmp_/bundle, empty, as the bundle the cases hand the shim; config_ names its spec.
  void makeBundleDir() {
    bundle_ = tmp_ + "/bundle";
    fs::create_directories(bundle_);
    config_ = bundle_ + "/config.json";
  }

  static void install(const std::string& path) {
    kit::replaceFile(path, kit::readFile(ZORV_RUNTIME_RECORDER), 0755);
  }

  // A canned part of a stand-in: part("runc.state", ".stdout", "{...}").
  void part(const std::string& name, const std::string& suffix, const std::string& content) {
    kit::replaceFile(stubs_ + "/" + name + suffix, content);
  }

  std::vector<recordedCall> calls(const std::string& name) const {
    std::vector<recordedCall> out;
    // A stand-in may be writing its record as we read: only lines it has ended count.
    std::string text = kit::readFile(stubs_ + "/" + name + ".calls");
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      value v;
      EXPECT_TRUE(common::json::parse(line, v).ok()) << line;
      recordedCall c;
      c.pid = std::stol(v.object["pid"].text);
      c.ppid = std::stol(v.object["ppid"].text);
      c.sigIgn = v.object["sigign"].text;
      c.sigBlk = v.object["sigblk"].text;
      if (v.object.count("live")) c.live = std::stoi(v.object["live"].text);
      for (auto& a : v.object["argv"].array) c.argv.push_back(a.text);
      for (auto& e : v.object["env"].array) c.env.push_back(e.text);
      for (auto& f : v.object["fds"].array) {
        int fd = std::stoi(f.object["fd"].text);
        c.fds.emplace_back(fd, f.object["target"].text);
        if (!f.object["cloexec"].boolean) c.inheritable.push_back(fd);
      }
      for (auto& [k, val] : v.object["staged"].object) c.staged.emplace_back(k, val.text);
      out.push_back(std::move(c));
    }
    return out;
  }

  // runc calls other than its state command: the hand-over.
  std::vector<recordedCall> handOvers() const {
    std::vector<recordedCall> out;
    for (auto& c : calls("runc"))
      if (std::find(c.argv.begin() + 1, c.argv.end(), "state") == c.argv.end()) out.push_back(c);
    return out;
  }

  // Starts `program` with standard output and error in tmp_/<stem>.out and .err (and standard
  // input from /dev/null when asked); the caller waits for it.
  child start(const std::string& program, const argList& args, const std::string& stem,
              const std::vector<std::string>* env = nullptr, bool nullInput = false) {
    launchSpec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (env) spec.env = *env;
    common::uniqueFd in(nullInput ? openForChild("/dev/null", O_RDONLY) : -1);
    common::uniqueFd out(openForChild(tmp_ + "/" + stem + ".out", O_WRONLY | O_CREAT | O_TRUNC));
    common::uniqueFd err(openForChild(tmp_ + "/" + stem + ".err", O_WRONLY | O_CREAT | O_TRUNC));
    if (nullInput) spec.fds[0] = in.get();
    spec.fds[1] = out.get();
    spec.fds[2] = err.get();
    return launch(spec);
  }

  // Runs `program` to its end as start() does; its status and what it wrote.
  shimOutcome runToEnd(const std::string& program, const argList& args, const std::string& stem,
                       const std::vector<std::string>* env = nullptr, bool nullInput = false) {
    shimOutcome o;
    child proc;
    try {
      proc = start(program, args, stem, env, nullInput);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot start " << program << ": " << e.what();
      return o;
    }
    if (program == ZORV_SHIM_BINARY) lastPid_ = proc.pid();
    o.status = exitCode(proc.wait());
    o.out = kit::readFile(tmp_ + "/" + stem + ".out");
    o.err = kit::readFile(tmp_ + "/" + stem + ".err");
    return o;
  }

  shimOutcome shim(const argList& args, const std::vector<std::string>* env = nullptr) {
    return runToEnd(ZORV_SHIM_BINARY, args, "shim", env);
  }

  // The run fails with `message`, on standard error and in both forms of the runtime log,
  // and runc is never handed the invocation. `again` restores what a run may have used up.
  void expectFatal(const argList& args, const std::string& message,
                   const std::function<void()>& again = {}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string jsonLog = tmp_ + "/log.json", textLog = tmp_ + "/log.txt";
    fs::remove(jsonLog);
    fs::remove(stubs_ + "/runc.calls");
    kit::replaceFile(textLog, "earlier line\n");
    for (int form = 0; form < 2; ++form) {
      if (again) again();
      argList full = form == 0 ? argList{"--log", jsonLog, "--log-format", "json"}
                            : argList{"--log-format", "text", "--log=" + textLog};
      full.insert(full.end(), args.begin(), args.end());
      shimOutcome o = shim(full);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, message + "\n");
      EXPECT_EQ(o.out, "");
    }
    expectJsonRecord(kit::readFile(jsonLog), message);
    EXPECT_EQ(kit::readFile(textLog), "earlier line\n" + message + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(jsonLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(handOvers().empty()) << "runc was started";
  }

  static void expectJsonRecord(const std::string& log, const std::string& message) {
    std::string head = R"({"level":"error","msg":)" + jsonString(message) + R"(,"time":")";
    ASSERT_TRUE(log.starts_with(head)) << log;
    std::string_view rest = std::string_view(log).substr(head.size());
    ASSERT_TRUE(rest.ends_with("Z\"}\n")) << log;
    EXPECT_TRUE(isLogTime(rest.substr(0, rest.size() - 4))) << log;
  }

  // YYYY-MM-DDTHH:MM:SS, then a point and 1 to 9 digits not ending in 0, or nothing.
  static bool isLogTime(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) {
      if (t.size() < at + n) return false;
      for (std::size_t i = at; i < at + n; ++i)
        if (t[i] < '0' || t[i] > '9') return false;
      return true;
    };
    if (!(digits(0, 4) && t.substr(4, 1) == "-" && digits(5, 2) && t.substr(7, 1) == "-" &&
          digits(8, 2) && t.substr(10, 1) == "T" && digits(11, 2) && t.substr(13, 1) == ":" &&
          digits(14, 2) && t.substr(16, 1) == ":" && digits(17, 2)))
      return false;
    if (t.substr(11, 2) > "23" || t.substr(14, 2) > "59" || t.substr(17, 2) > "60") return false;
    if (t.size() == 19) return true;
    std::size_t frac = t.size() - 20;
    return t[19] == '.' && frac >= 1 && frac <= 9 && digits(20, frac) && t.back() != '0';
  }

  std::string tmp_, stubs_;
  std::string bundle_, config_;  // set by makeBundleDir()
  pid_t lastPid_ = -1;
};

}  // namespace kit
