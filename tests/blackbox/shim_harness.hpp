// Drives the real zorv-oci-shim inside the private namespace of each test case, with the
// runtime recorder standing in for /usr/bin/runc and the resolve tool.
#pragma once
#include <fcntl.h>
#include <spawn.h>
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
#include "tests/helpers/testkit.hpp"

extern char** environ;

namespace shimtest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using common::json::Value;

inline const std::string kRunc = "/usr/bin/runc";
inline const std::string kResolve = "/usr/bin/zorv-config-resolve";
inline const std::string kResolveCmd[] = {kResolve, "--schema-dir", "/opt/zorv-sdk/schema/modules"};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// One recorded run of a stand-in.
struct Call {
  long pid = 0;
  long ppid = 0;
  std::string sigIgn, sigBlk;  // as /proc/<pid>/status shows them
  int live = 0;                // runs alive when it started (with a census)
  Args argv;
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

class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::isolated()) << "run through tests/helpers/nsrun";
    tmp_ = testkit::testTmp();
    stubs_ = tmp_ + "/stub";
    fs::create_directories(stubs_);
    ::setenv("ZORV_STUB_DIR", stubs_.c_str(), 1);
    install(kRunc);
    install(kResolve);
  }

  static void install(const std::string& path) {
    testkit::writeFile(path, testkit::readFile(ZORV_RUNTIME_RECORDER), 0755);
  }

  // A canned part of a stand-in: part("runc.state", ".stdout", "{...}").
  void part(const std::string& name, const std::string& suffix, const std::string& content) {
    testkit::writeFile(stubs_ + "/" + name + suffix, content);
  }

  std::vector<Call> calls(const std::string& name) const {
    std::vector<Call> out;
    std::istringstream lines(testkit::readFile(stubs_ + "/" + name + ".calls"));
    std::string line;
    while (std::getline(lines, line)) {
      Value v;
      EXPECT_FALSE(common::json::parse(line, v)) << line;
      Call c;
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
  std::vector<Call> handOvers() const {
    std::vector<Call> out;
    for (auto& c : calls("runc"))
      if (std::find(c.argv.begin() + 1, c.argv.end(), "state") == c.argv.end()) out.push_back(c);
    return out;
  }

  Outcome shim(const Args& args, const std::vector<std::string>* env = nullptr) {
    std::string outPath = tmp_ + "/shim.out", errPath = tmp_ + "/shim.err";
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(ZORV_SHIM_BINARY)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, ZORV_SHIM_BINARY, &fa, nullptr, argv.data(),
                           env ? envp.data() : environ);
    ::posix_spawn_file_actions_destroy(&fa);
    Outcome o;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the shim: " << rc;
      return o;
    }
    lastPid_ = pid;
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = testkit::readFile(outPath);
    o.err = testkit::readFile(errPath);
    return o;
  }

  // The run fails with `message`, on standard error and in both forms of the runtime log,
  // and runc is never handed the invocation. `again` restores what a run may have used up.
  void expectFatal(const Args& args, const std::string& message,
                   const std::function<void()>& again = {}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string jsonLog = tmp_ + "/log.json", textLog = tmp_ + "/log.txt";
    fs::remove(jsonLog);
    fs::remove(stubs_ + "/runc.calls");
    testkit::writeFile(textLog, "earlier line\n");
    for (int form = 0; form < 2; ++form) {
      if (again) again();
      Args full = form == 0 ? Args{"--log", jsonLog, "--log-format", "json"}
                            : Args{"--log-format", "text", "--log=" + textLog};
      full.insert(full.end(), args.begin(), args.end());
      Outcome o = shim(full);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, message + "\n");
      EXPECT_EQ(o.out, "");
    }
    expectJsonRecord(testkit::readFile(jsonLog), message);
    EXPECT_EQ(testkit::readFile(textLog), "earlier line\n" + message + "\n");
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
  pid_t lastPid_ = -1;
};

}  // namespace shimtest
