// The shim reads runc's options where runc itself reads them. Each row runs the real runc with
// an argument list and the shim (in front of the real runc) with the same list, and both must
// take the same value: paths that do not exist make each name the one it used.
#include <fcntl.h>
#include <unistd.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

class ShimOptions : public shimRig {
 protected:
  void SetUp() override {
    shimRig::SetUp();
    fs::remove(kRunc);
    ASSERT_EQ(::symlink("/usr/sbin/runc", kRunc.c_str()), 0);
    root_ = tmp_ + "/runc-root";
    fs::create_directories(root_);
  }

  shimOutcome direct(const argList& args) { return runToEnd(kRunc, args, "direct", nullptr, true); }

  // "@A" and "@B" in a template become two paths that do not exist.
  argList expand(const std::vector<std::string>& row) const {
    argList out{"--root", root_};
    for (std::string a : row) {
      for (auto [mark, path] : {std::pair{"@A", tmp_ + "/nA"}, std::pair{"@B", tmp_ + "/nB"}})
        for (auto at = a.find(mark); at != std::string::npos; at = a.find(mark))
          a.replace(at, 2, path);
      out.push_back(a);
    }
    return out;
  }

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

  std::string root_;
};

TEST_F(ShimOptions, CreateTakesTheBundleRuncTakes) {
  struct testRow {
    std::vector<std::string> args;
    const char* bundle;  // "A", "B", or "": runc reads no bundle option (or refuses the line)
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
      {{"create", "--pid-file=/p", "c1", "-b", "@A"}, "A"},
      {{"create", "--preserve-fds", "0", "-b", "@A", "c1"}, "A"},
      {{"create", "-b", "@A", "c1", "--"}, "A"},
      {{"create", "-", "-b", "@A"}, "A"},
      {{"--debug", "create", "-b", "@A", "c1"}, "A"},
      {{"--log-format", "text", "create", "-b", "@A", "c1"}, "A"},
      // runc refuses these lines, or takes no bundle from them.
      {{"create", "-b", "@A", "--bundle", "@B", "c1"}, ""},
      {{"create", "--no-pivot", "c1", "-b", "@A"}, ""},
      {{"create", "c1", "-b"}, ""},
      {{"create", "c1", "-b", "@A", "x"}, ""},
      {{"create", "c1", "--unknown", "-b", "@A"}, ""},
      {{"create", "--", "-b", "@A", "c1"}, ""},
      {{"create", "c1", "-b", "@A", "--", "x"}, ""},
      {{"create", "--help", "-b", "@A", "c1"}, ""},
      {{"--bogus", "create", "-b", "@A", "c1"}, ""},
      {{"--root", "create", "-b", "@A", "c1"}, ""},
      {{"create", "c1", "---b", "@A"}, ""},
  };
  for (const auto& row : rows) {
    argList args = expand(row.args);
    SCOPED_TRACE(::testing::PrintToString(args));
    shimOutcome runc = direct(args);
    ASSERT_EQ(named(runc.err, "chdir "), row.bundle) << "real runc: " << runc.err;
    shimOutcome viaShim = shim(args);
    if (*row.bundle) {
      EXPECT_EQ(viaShim.status, 1);
      EXPECT_EQ(named(viaShim.err, "cannot read bundle spec: open "), row.bundle) << viaShim.err;
    } else {
      // Nothing for the shim to do: runc answers as if called directly.
      EXPECT_EQ(viaShim.status, runc.status);
      EXPECT_EQ(unstamped(viaShim.err), unstamped(runc.err));
    }
  }
}

TEST_F(ShimOptions, TheRuntimeLogIsTheOneRuncWritesTo) {
  struct testRow {
    std::vector<std::string> globals;
    const char* log;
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
    shimOutcome viaShim = shim(args);
    EXPECT_EQ(viaShim.status, 1);
    EXPECT_EQ(written(), row.log) << viaShim.err;
  }
}

}  // namespace
