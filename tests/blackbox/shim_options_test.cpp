// The shim reads runc's command line where runc itself reads it. Each row runs the real runc
// with an argument list and the shim (in front of the real runc) with the same list, and both
// must take the same command, bundle, container and log: paths that do not exist make each name
// the one it used. Where runc refuses a line, the shim hands it over untouched and runc's own
// answer is what comes back.
#include <fcntl.h>
#include <unistd.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

const std::string kRunRefused =
    "zorv-oci-shim: `runc run` is not supported by the ZORV runtime; use create + start";

class ShimOptions : public shimRig {
 protected:
  void SetUp() override {
    shimRig::SetUp();
    fs::remove(kRunc);
    ASSERT_EQ(::symlink("/usr/sbin/runc", kRunc.c_str()), 0);
    root_ = tmp_ + "/runc-root";
    fs::create_directories(root_);
    // runc reads a relative log, an absent bundle and an empty root from here.
    cwd_ = tmp_ + "/cwd";
    fs::create_directories(cwd_);
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }

  shimOutcome direct(const argList& args) { return runToEnd(kRunc, args, "direct", nullptr, true); }

  // "@A", "@B", ... in a template become paths tmp_/nA, tmp_/nB, ... that do not exist.
  argList expand(const std::vector<std::string>& row) const {
    argList out{"--root", root_};
    for (std::string a : row) {
      for (auto at = a.find('@'); at != std::string::npos && at + 1 < a.size(); at = a.find('@'))
        a.replace(at, 2, mark(a[at + 1]));
      out.push_back(a);
    }
    return out;
  }
  std::string mark(char letter) const { return tmp_ + "/n" + letter; }

  // "A" or "B" for the path named in `text` after `before`, else "".
  std::string named(const std::string& text, const std::string& before) const {
    for (const char* which : {"A", "B"})
      if (text.find(before + tmp_ + "/n" + which) != std::string::npos) return which;
    return "";
  }

  static std::string unstamped(std::string s) {
    for (auto at = s.find("time=\""); at != std::string::npos; at = s.find("time=\"", at + 1)) {
      auto end = s.find('"', at + 6);
      if (end == std::string::npos) break;
      s.replace(at, end + 1 - at, "time=T");
    }
    return s;
  }

  // What the shim answered is what runc answered: it handed the line over untouched.
  void expectRuncsAnswer(const shimOutcome& viaShim, const shimOutcome& runc) {
    EXPECT_EQ(viaShim.status, runc.status);
    EXPECT_EQ(viaShim.out, runc.out);
    EXPECT_EQ(unstamped(viaShim.err), unstamped(runc.err));
  }

  std::string root_, cwd_;
};

TEST_F(ShimOptions, CreateTakesTheBundleRuncTakes) {
  struct testRow {
    std::vector<std::string> args;
    // "A", "B", "." (the working directory), or "": runc refuses the line
    const char* bundle;
  };
  const std::vector<testRow> rows = {
      {{"create", "--bundle", "@A", "c1"}, "A"},
      {{"create", "-b", "@A", "c1"}, "A"},
      {{"create", "--bundle=@A", "c1"}, "A"},
      {{"create", "-b=@A", "c1"}, "A"},
      {{"create", "--b=@A", "c1"}, "A"},
      {{"create", "-bundle", "@A", "c1"}, "A"},
      {{"create", "--bundle", "@A", "--bundle", "@B", "c1"}, "B"},
      {{"create", "-b", "@A", "-b", "@B", "c1"}, "B"},
      {{"create", "--bundle=@A", "--bundle", "@B", "c1"}, "B"},
      {{"create", "c1", "-b", "@A"}, "A"},
      {{"create", "-b", "@A", "c1", "-b", "@B"}, "B"},
      {{"create", "--no-pivot", "-b", "@A", "c1"}, "A"},
      {{"create", "c1", "--no-pivot", "-b", "@A"}, "A"},
      {{"create", "--no-pivot=false", "-b", "@A", "c1"}, "A"},
      {{"create", "--no-pivot=T", "-b", "@A", "c1"}, "A"},
      {{"create", "--pid-file=/p", "c1", "-b", "@A"}, "A"},
      {{"create", "--preserve-fds", "0", "-b", "@A", "c1"}, "A"},
      {{"create", "--preserve-fds", "0x_1F", "-b", "@A", "c1"}, "A"},
      {{"create", "--preserve-fds=-0b1", "-b", "@A", "c1"}, "A"},
      {{"create", "-b", "@A", "c1", "--"}, "A"},
      {{"create", "-", "-b", "@A"}, "A"},
      {{"create", "-b", "@A", "c1", "--help=false"}, "A"},
      {{"--debug", "create", "-b", "@A", "c1"}, "A"},
      {{"--log-format", "text", "create", "-b", "@A", "c1"}, "A"},
      {{"--log-format=", "create", "-b", "@A", "c1"}, "A"},
      {{"--help=0", "--debug=1", "create", "-b", "@A", "c1"}, "A"},
      // The command comes after the global options and their values.
      {{"--log", "exec", "create", "--bundle", "@A", "c1"}, "A"},
      {{"--root", "run", "create", "-b", "@A", "c1"}, "A"},
      // No bundle named: the working directory.
      {{"create", "c1"}, "."},
      {{"create", "--bundle=", "c1"}, "."},
      {{"create", "-b", "", "c1"}, "."},
      // runc refuses these lines.
      {{"create", "-b", "@A", "--bundle", "@B", "c1"}, ""},
      {{"create", "--no-pivot", "c1", "-b", "@A"}, ""},
      {{"create", "c1", "-b"}, ""},
      {{"create", "c1", "-b", "@A", "x"}, ""},
      {{"create", "c1", "c2"}, ""},
      {{"create", "c1", "--unknown", "-b", "@A"}, ""},
      {{"create", "--", "-b", "@A", "c1"}, ""},
      {{"create", "c1", "-b", "@A", "--", "x"}, ""},
      {{"create", "--help", "-b", "@A", "c1"}, ""},
      {{"create", "--no-pivot=maybe", "--bundle", "@A", "c1"}, ""},
      {{"create", "--no-pivot=", "-b", "@A", "c1"}, ""},
      {{"create", "--preserve-fds", "1__0", "-b", "@A", "c1"}, ""},
      {{"create", "--preserve-fds=9223372036854775808", "-b", "@A", "c1"}, ""},
      {{"--bogus", "create", "-b", "@A", "c1"}, ""},
      {{"--root", "create", "-b", "@A", "c1"}, ""},
      {{"create", "c1", "---b", "@A"}, ""},
      {{"--logfile", "@B", "create", "-b", "@A", "c1"}, ""},
      {{"-l", "create", "-b", "@A", "c1"}, ""},
      {{"--debug=maybe", "create", "-b", "@A", "c1"}, ""},
      {{"--log-format", "xml", "create", "-b", "@A", "c1"}, ""},
      {{"--log-format", "JSON", "create", "-b", "@A", "c1"}, ""},
      {{"-v", "create", "-b", "@A", "c1"}, ""},
      {{"-h", "--help=false", "create", "-b", "@A", "c1"}, ""},
  };
  // runc's refusal when the working directory, taken as the bundle, has no config.json.
  const std::string runcNoConfig = "config.json not found";
  for (const auto& row : rows) {
    argList args = expand(row.args);
    SCOPED_TRACE(::testing::PrintToString(args));
    shimOutcome runc = direct(args);
    const std::string bundle = row.bundle;
    if (bundle == ".")
      ASSERT_NE(runc.err.find(runcNoConfig), std::string::npos) << "real runc: " << runc.err;
    else
      ASSERT_EQ(named(runc.err, "chdir "), bundle) << "real runc: " << runc.err;
    shimOutcome viaShim = shim(args);
    if (bundle == ".") {
      EXPECT_EQ(viaShim.status, 1);
      EXPECT_EQ(viaShim.err, "zorv-oci-shim: cannot read bundle spec: open config.json: no such "
                             "file or directory\n");
    } else if (!bundle.empty()) {
      EXPECT_EQ(viaShim.status, 1);
      EXPECT_EQ(named(viaShim.err, "cannot read bundle spec: open "), bundle) << viaShim.err;
    } else {
      expectRuncsAnswer(viaShim, runc);
    }
  }
}

// Each container name is a file in the state directory, so that runc's lookup, and the state
// lookup the shim makes on its behalf, fail naming the one they took.
TEST_F(ShimOptions, ExecTakesTheContainerRuncTakes) {
  for (const std::string& f : {root_ + "/ctrA", root_ + "/ctrB", cwd_ + "/ctrA"})
    kit::replaceFile(f, "");
  struct testRow {
    std::vector<std::string> args;
    const char* container;  // "A", "B", "./A" (under the working directory), or "": refused
    bool shimAsks;          // the shim looks the container up (it has a process file to edit)
  };
  const std::vector<testRow> rows = {
      {{"exec", "-p", "@P", "ctrA", "ctrB"}, "A", true},
      {{"exec", "-p", "@P", "ctrB", "ctrA"}, "B", true},
      {{"exec", "--process=@P", "-t", "ctrA", "sh"}, "A", true},
      {{"exec", "-p", "@P", "--", "ctrB"}, "B", true},
      {{"exec", "-e", "-p", "-p", "@P", "ctrA"}, "A", true},
      {{"exec", "-p", "@Q", "-p", "@P", "ctrA"}, "A", true},
      {{"exec", "-g", "-12", "--tty=false", "-p", "@P", "ctrA"}, "A", true},
      {{"--root=", "exec", "-p", "@P", "ctrA"}, "./A", true},
      {{"exec", "ctrA", "-p", "@P"}, "A", false},
      {{"exec", "ctrB", "sh"}, "B", false},
      // runc refuses these lines: no container id, a value eating it, values it does not take.
      {{"exec", "--process", "@P", "-d"}, "", false},
      {{"exec", "-p", "@P", "--detach"}, "", false},
      {{"exec", "--process", "@P", "--cwd", "ctrA"}, "", false},
      {{"exec", "--process", "@P", "--tty=maybe", "ctrA"}, "", false},
      {{"exec", "-p", "@P", ""}, "", false},
      {{"exec", "-p", "@P", "--process", "@P", "ctrA"}, "", false},
      {{"exec", "-g", "0x1", "-p", "@P", "ctrA"}, "", false},
      {{"exec", "--preserve-fds", "x", "-p", "@P", "ctrA"}, "", false},
      {{"exec", "-p", "@P", "-h", "ctrA"}, "", false},
      {{"exec", "-p"}, "", false},
      {{"--debug=maybe", "exec", "-p", "@P", "ctrA"}, "", false},
      {{"--log-format", "xml", "exec", "-p", "@P", "ctrA"}, "", false},
  };
  auto container = [&](const std::string& text) -> std::string {
    for (auto [path, which] : {std::pair{root_ + "/ctrA", "A"}, std::pair{root_ + "/ctrB", "B"},
                               std::pair{cwd_ + "/ctrA", "./A"}})
      if (text.find("open " + path + "/state.json: not a directory") != std::string::npos)
        return which;
    return "";
  };
  for (const auto& row : rows) {
    argList args = expand(row.args);
    SCOPED_TRACE(::testing::PrintToString(args));
    shimOutcome runc = direct(args);
    ASSERT_EQ(container(runc.err), row.container) << "real runc: " << runc.err;
    shimOutcome viaShim = shim(args);
    if (row.shimAsks) {
      EXPECT_EQ(viaShim.status, 1);
      EXPECT_TRUE(viaShim.err.starts_with(
          "zorv-oci-shim: exec: cannot locate the container's bundle: exit status 1: "))
          << viaShim.err;
      EXPECT_EQ(container(viaShim.err), row.container) << viaShim.err;
    } else {
      expectRuncsAnswer(viaShim, runc);
    }
  }
}

// The shim refuses run where runc would run it (runc then fails on the absent bundle), and
// hands over every line runc refuses. The log gets a record where runc writes one.
TEST_F(ShimOptions, RunIsRefusedWhereRuncWouldRunIt) {
  struct testRow {
    std::vector<std::string> args;
    bool runs;
  };
  const std::vector<testRow> rows = {
      {{"run", "-b", "@A", "c1"}, true},
      {{"--log", "@L", "run", "-b", "@A", "c1"}, true},
      {{"--log", "create", "run", "--bundle", "@A", "c1"}, true},
      {{"--log", "@L", "run", "c1", "-d", "-b", "@A"}, true},
      {{"--log", "@L", "--log-format=json", "run", "--keep", "-b", "@A", "c1"}, true},
      {{"run", "--no-subreaper=1", "--preserve-fds", "0", "-b", "@A", "c1"}, true},
      // runc refuses these lines.
      {{"--log", "@L", "--logfile", "@M", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "-l", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "--debug=maybe", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "--log-format", "xml", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "--log-format", "JSON", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "--log-format", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "-v", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "--help", "run", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "run", "-b", "@A"}, false},
      {{"--log", "@L", "run", "-b", "@A", "c1", "c2"}, false},
      {{"--log", "@L", "run", "--bogus", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "run", "-d=maybe", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "run", "-b", "@A", "--bundle", "@A", "c1"}, false},
      {{"--log", "@L", "run", "--help", "-b", "@A", "c1"}, false},
      {{"--log", "@L", "run", "c1", "-b"}, false},
  };
  const std::string log = mark('L');
  auto logged = [&] {
    std::string text = fs::exists(log) ? unstamped(kit::readFile(log)) : "(none)";
    fs::remove(log);
    fs::remove(mark('M'));
    return text;
  };
  for (const auto& row : rows) {
    argList args = expand(row.args);
    SCOPED_TRACE(::testing::PrintToString(args));
    logged();
    shimOutcome runc = direct(args);
    const std::string runcLog = logged();
    ASSERT_EQ(runc.err.find("runc run failed: chdir " + mark('A')) != std::string::npos, row.runs)
        << "real runc: " << runc.err;
    shimOutcome viaShim = shim(args);
    const std::string shimLog = logged();
    if (row.runs) {
      EXPECT_EQ(viaShim.status, 1);
      EXPECT_EQ(viaShim.err, kRunRefused + "\n");
      EXPECT_EQ(shimLog == "(none)", runcLog == "(none)") << shimLog;
    } else {
      expectRuncsAnswer(viaShim, runc);
      EXPECT_EQ(shimLog, runcLog);
    }
    EXPECT_FALSE(fs::exists(mark('M')));
  }
}

TEST_F(ShimOptions, TheRuntimeLogIsTheOneRuncWritesTo) {
  struct testRow {
    std::vector<std::string> globals;
    const char* log;  // "": runc refuses the line before it opens any log
  };
  const std::vector<testRow> rows = {
      {{"--log", "@A"}, "A"},
      {{"--log=@A"}, "A"},
      {{"-log", "@A"}, "A"},
      {{"-log=@A"}, "A"},
      {{"--log", "@A", "--log", "@B"}, "B"},
      {{"--log=@A", "-log", "@B"}, "B"},
      {{"--debug", "--log", "@A"}, "A"},
      {{"--systemd-cgroup", "--log", "@A"}, "A"},
      {{"--log", "@A", "--"}, "A"},
      {{"--log", "@A", "--log-format", "json"}, "A"},
      {{"--log", "@A", "--log-format="}, "A"},
      {{"--log", "@A", "--log-format", "xml"}, ""},
      {{"--log", "@A", "--log-format", "JSON"}, ""},
      {{"--log", "@A", "--log-format"}, ""},
      {{"--log", "@B", "--logfile", "@A"}, ""},
      {{"--log", "@B", "-l"}, ""},
      {{"--log", "@B", "--debug=maybe"}, ""},
      {{"--log", "@A", "-h"}, ""},
  };
  auto written = [&] {
    std::string which = fs::exists(tmp_ + "/nB") ? "B" : fs::exists(tmp_ + "/nA") ? "A" : "";
    fs::remove(tmp_ + "/nA");
    fs::remove(tmp_ + "/nB");
    return which;
  };
  for (const auto& row : rows) {
    std::vector<std::string> line = row.globals;
    for (std::string a : {"create", "--bundle", "/nonexistent", "c1"}) line.push_back(a);
    argList args = expand(line);
    SCOPED_TRACE(::testing::PrintToString(args));
    written();
    shimOutcome runc = direct(args);
    ASSERT_EQ(written(), row.log) << "real runc: " << runc.err;
    // The shim fails on the absent bundle of every line runc takes.
    shimOutcome viaShim = shim(args);
    EXPECT_EQ(written(), row.log) << viaShim.err;
    if (*row.log)
      EXPECT_EQ(viaShim.status, 1);
    else
      expectRuncsAnswer(viaShim, runc);
  }
}

}  // namespace
