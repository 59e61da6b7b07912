// Tests of reading runc's command line.
#include "shim/args.hpp"

#include <gtest/gtest.h>

#include "shim/runtime.hpp"

namespace {

using shim::argList;

struct valueCase {
  argList args;
  const char* longName;
  const char* want;
};

// Options are read as runc's own parser reads them (the black-box tests hold the same rows up
// against the real runc): global options before the command, the command's own after it, the
// last occurrence winning, one dash or two, the value joined by "=" or next.
TEST(ArgValue, Table) {
  const valueCase cases[] = {
      {{"--log=/x", "state", "id"}, "--log", "/x"},
      {{"-log", "/x", "state"}, "--log", "/x"},
      {{"--log=", "--log", "/y", "state"}, "--log", "/y"},
      {{"--log", "/y", "--log="}, "--log", ""},
      {{"--log", "/a", "--log", "/b"}, "--log", "/b"},
      {{"--log=a=b=c"}, "--log", "a=b=c"},
      {{"--log-format", "json"}, "--log", ""},
      {{"--debug", "--log", "/a", "run"}, "--log", "/a"},
      {{"--root", "/r", "--", "--log", "/a"}, "--log", ""},
      {{"state", "--log", "/a"}, "--log", ""},
      // runc refuses these before it opens its log, so no log is named.
      {{"--log", "/a", "--bogus", "--log", "/b"}, "--log", ""},
      {{"--log", "/a", "--logfile", "/b", "run"}, "--log", ""},
      {{"--log", "/a", "-l", "run"}, "--log", ""},
      {{"--log", "/a", "--debug=maybe"}, "--log", ""},
      {{"--log", "/a", "--debug="}, "--log", ""},
      {{"--log", "/a", "--log-format", "xml"}, "--log", ""},
      {{"--log", "/a", "--log-format", "JSON"}, "--log", ""},
      {{"--log", "/a", "--log-format"}, "--log", ""},
      {{"--log", "/a", "-h"}, "--log", ""},
      {{"--log", "/a", "-v=t"}, "--log", ""},
      {{"--log", "/a", "-h", "--help=false"}, "--log", ""},
      {{"--log", "/a", "--root", "/r", "-root=/s", "-root", "/t"}, "--log", "/a"},
      {{"--log", "/a", "--debug=False", "--help=0", "-systemd-cgroup=T"}, "--log", "/a"},
      {{"--log", "/a", "--log-format="}, "--log", "/a"},
      {{"--log", "/a", "--log-format", "json"}, "--log-format", "json"},
      {{"--log", "/a", "--log-format", "xml"}, "--log-format", ""},
      {{"-b=/x", "create", "id"}, "--bundle", ""},
      {{"create", "-b=/x", "id"}, "--bundle", "/x"},
      {{"create", "--bundle=/x", "id"}, "--bundle", "/x"},
      {{"create", "-b", "/x", "id"}, "--bundle", "/x"},
      {{"create", "id", "-b", "/x"}, "--bundle", "/x"},
      {{"create", "--bundle", "--log", "id"}, "--bundle", "--log"},
      {{"create", "-b", "", "id"}, "--bundle", ""},
      {{"create", "-b", "/x", "--bundle", "/y", "id"}, "--bundle", ""},
      {{"create", "-b", "/x", "-b", "/y", "id"}, "--bundle", "/y"},
      {{"create", "id", "-b"}, "--bundle", ""},
      {{"create", "--", "-b", "/x", "id"}, "--bundle", ""},
      {{"create", "-b", "/x", "--", "id"}, "--bundle", "/x"},
      {{"--log", "exec", "create", "-b", "/x", "id"}, "--bundle", "/x"},
      {{"--root", "run", "create", "-b", "/x", "id"}, "--bundle", "/x"},
      {{"create", "-b", "/x", ""}, "--bundle", ""},
      {{"create", "-b", "/x", "id", "id2"}, "--bundle", ""},
      {{"create", "-b", "/x", "id", "--help"}, "--bundle", ""},
      {{"create", "-b", "/x", "id", "--help=false"}, "--bundle", "/x"},
      {{"create", "--no-pivot=maybe", "-b", "/x", "id"}, "--bundle", ""},
      {{"create", "--no-pivot=", "-b", "/x", "id"}, "--bundle", ""},
      {{"create", "--no-pivot=0", "-b", "/x", "id"}, "--bundle", "/x"},
      {{"run", "id", "-d", "-b", "/x"}, "--bundle", "/x"},
      {{"run", "-d=maybe", "-b", "/x", "id"}, "--bundle", ""},
      {{"--root", "/r", "exec", "-p", "/p", "id"}, "--process", "/p"},
      {{"exec", "--tty", "-d", "-p=/p", "id"}, "--process", "/p"},
      {{"exec", "-e", "-p", "-p", "/p", "id"}, "--process", "/p"},
      {{"exec", "id", "ps", "-p", "1"}, "--process", ""},
      {{"exec", "-p", "/p", "ctrA", "ctrB"}, "--process", "/p"},
      {{"exec", "-p", "/p", "--", "-id"}, "--process", "/p"},
      {{"exec", "-g", "-12", "-g", "+0", "-p", "/p", "id"}, "--process", "/p"},
      // No container id, a value eating it, values runc does not take.
      {{"exec", "-p", "/p"}, "--process", ""},
      {{"exec", "--process", "/p", "-d"}, "--process", ""},
      {{"exec", "-p", "/p", "--detach"}, "--process", ""},
      {{"exec", "--process", "/p", "--cwd", "id"}, "--process", ""},
      {{"exec", "--process", "/p", "--tty=maybe", "id"}, "--process", ""},
      {{"exec", "-p", "/p", ""}, "--process", ""},
      {{"exec", "-g", "0x1", "-p", "/p", "id"}, "--process", ""},
      {{"exec", "-g", "1_0", "-p", "/p", "id"}, "--process", ""},
      {{"exec", "-p", "/p", "--process", "/p", "id"}, "--process", ""},
      {{"--debug=maybe", "exec", "-p", "/p", "id"}, "--process", ""},
      {{"--root", "exec", "state", "-p", "/p", "id"}, "--process", ""},
      {{}, "--log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::argValue(c.args, c.longName), c.want);
  }
}

// preserve-fds is read as Go reads an int in any base, additional-gids as a decimal one.
TEST(ArgValue, NumbersAsRuncReadsThem) {
  const std::pair<const char*, bool> fds[] = {
      {"0", true},         {"17", true},        {"-1", true},       {"+7", true},
      {"0x_1F", true},     {"0X1f", true},      {"0b101", true},    {"0o17", true},
      {"017", true},       {"1_000", true},     {"9223372036854775807", true},
      {"-9223372036854775808", true},           {"9223372036854775808", false},
      {"-9223372036854775809", false},          {"99999999999999999999999", false},
      {"", false},         {"+", false},        {"08", false},      {"0x", false},
      {"0b2", false},      {"_1", false},       {"1_", false},      {"1__0", false},
      {"0x_", false},      {" 1", false},       {"1.0", false},     {"one", false},
  };
  for (const auto& [value, taken] : fds) {
    SCOPED_TRACE(value);
    argList args{"create", std::string("--preserve-fds=") + value, "-b", "/x", "id"};
    EXPECT_EQ(shim::argValue(args, "--bundle"), taken ? "/x" : "");
  }
  const std::pair<const char*, bool> gids[] = {
      {"0", true}, {"-5", true}, {"+5", true}, {"007", true}, {"9223372036854775807", true},
      {"9223372036854775808", false}, {"0x1", false}, {"1_0", false}, {"", false},
  };
  for (const auto& [value, taken] : gids) {
    SCOPED_TRACE(value);
    argList args{"exec", "--additional-gids", value, "-p", "/p", "id"};
    EXPECT_EQ(shim::argValue(args, "--process"), taken ? "/p" : "");
  }
}

TEST(GivenValue, AnEmptyValueIsGiven) {
  EXPECT_EQ(shim::givenValue({"--root=", "exec", "-p", "/p", "id"}, "--root"), "");
  EXPECT_EQ(shim::givenValue({"--root", "/r", "exec", "-p", "/p", "id"}, "--root"), "/r");
  EXPECT_EQ(shim::givenValue({"exec", "-p", "/p", "id"}, "--root"), std::nullopt);
  EXPECT_EQ(shim::givenValue({"--root=", "--bogus", "exec"}, "--root"), std::nullopt);
  EXPECT_EQ(shim::givenValue({"create", "--bundle=", "id"}, "--bundle"), "");
  EXPECT_EQ(shim::givenValue({"create", "id"}, "--bundle"), std::nullopt);
}

TEST(ContainerId, FirstOperandOfTheCommandRuncCarriesOut) {
  struct testCase {
    argList args;
    const char* want;
  };
  const testCase cases[] = {
      {{"exec", "-p", "/p", "ctrA", "ctrB"}, "ctrA"},
      {{"exec", "ctrA", "sh", "-c", "x"}, "ctrA"},
      {{"exec", "-p", "/p", "--", "-x"}, "-x"},
      {{"exec", "-p", "/p", "-", "x"}, "-"},
      {{"--root", "/r", "exec", "-t", "ctrA", "-p", "/p"}, "ctrA"},
      {{"create", "-b", "/x", "c1"}, "c1"},
      {{"create", "c1", "-b", "/x"}, "c1"},
      {{"create", "-b", "/x", "--", "c1"}, "c1"},
      {{"--log", "exec", "create", "c1"}, "c1"},
      {{"run", "-d", "r1"}, "r1"},
      {{"exec", "-p", "/p"}, ""},
      {{"exec", "--process", "/p", "--cwd", "ctrA"}, ""},
      {{"create", "c1", "c2"}, ""},
      {{"state", "c1"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::containerId(c.args), c.want);
  }
}

TEST(ReplaceArgValue, ChangesOnlyTheElementArgValueRead) {
  struct testCase {
    argList args;
    argList want;
  };
  const testCase cases[] = {
      {{"exec", "--process", "/p.json", "id"}, {"exec", "--process", "/new", "id"}},
      {{"exec", "-p", "/p.json", "id"}, {"exec", "-p", "/new", "id"}},
      {{"exec", "--process=/p.json", "id"}, {"exec", "--process=/new", "id"}},
      {{"exec", "-p=/p.json", "id"}, {"exec", "-p=/new", "id"}},
      {{"exec", "--process", "/a", "--process", "/b", "id"},
       {"exec", "--process", "/a", "--process", "/new", "id"}},
      {{"exec", "-p=/a", "-p", "/b", "id"}, {"exec", "-p=/a", "-p", "/new", "id"}},
      {{"exec", "id", "--process", "/a"}, {"exec", "id", "--process", "/a"}},
      {{"exec", "-p", "/a", "c1", "-p", "/b"}, {"exec", "-p", "/new", "c1", "-p", "/b"}},
      {{"exec", "-p", "/a", "-d"}, {"exec", "-p", "/a", "-d"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    shim::replaceArgValue(c.args, "--process", "/new");
    EXPECT_EQ(c.args, c.want);
  }
}

// The command is the first operand after the global options and their values; create, exec
// and run count only where runc accepts their own options and operands too.
TEST(FindSubcommand, TheCommandRuncCarriesOut) {
  struct testCase {
    argList args;
    const char* want;
  };
  const testCase cases[] = {
      {{}, ""},
      {{"--root", "/r", "--log", "/l"}, ""},
      {{"--root", "/r", "state", "id"}, "state"},
      {{"--root", "run", "create", "id"}, "create"},
      {{"--log", "exec", "create", "--bundle", "B", "c1"}, "create"},
      {{"--log", "create", "run", "--bundle", "B", "c1"}, "run"},
      {{"--log", "/l", "--log-format", "json", "run", "id"}, "run"},
      {{"--debug", "exec", "--process", "/p", "create"}, "exec"},
      {{"--", "kill", "c1"}, "kill"},
      {{"run", "c1", "-d", "--keep"}, "run"},
      {{"Create", "CREATE", "create "}, ""},
      {{"--bundle=create", "delete"}, ""},
      {{"help", "run"}, ""},
      {{"--log", "B", "--logfile", "A", "run", "c1"}, ""},
      {{"--log", "B", "-l", "run", "c1"}, ""},
      {{"--log", "B", "--debug=maybe", "run", "c1"}, ""},
      {{"--log-format", "xml", "run", "c1"}, ""},
      {{"--log-format", "run", "c1"}, ""},
      {{"--help", "run", "c1"}, ""},
      {{"-v", "run", "c1"}, ""},
      {{"run"}, ""},
      {{"run", ""}, ""},
      {{"run", "c1", "c2"}, ""},
      {{"run", "c1", "--bogus"}, ""},
      {{"run", "-h", "c1"}, ""},
      {{"run", "--preserve-fds", "x", "c1"}, ""},
      {{"create", "c1", "c2"}, ""},
      {{"exec", "-p", "/p"}, ""},
      {{"exec", "c1"}, "exec"},
      {{"checkpoint"}, "checkpoint"}, {{"events"}, "events"}, {{"features"}, "features"},
      {{"kill"}, "kill"}, {{"list"}, "list"}, {{"pause"}, "pause"}, {{"ps"}, "ps"},
      {{"restore"}, "restore"}, {{"resume"}, "resume"}, {{"spec"}, "spec"},
      {{"start"}, "start"}, {{"update"}, "update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::findSubcommand(c.args), c.want);
  }
}

TEST(RuntimeEnvironment, RepeatedNamesPassedOnceWithTheFirstValue) {
  char e0[] = "A=1", e1[] = "B=2", e2[] = "A=3", e3[] = "C", e4[] = "C", e5[] = "B=", e6[] = "=x",
       e7[] = "=y";
  char* env[] = {e0, e1, e2, e3, e4, e5, e6, e7, nullptr};
  std::vector<char*> got = shim::runtimeEnvironment(env);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_STREQ(got[0], "A=1");
  EXPECT_STREQ(got[1], "B=2");
  EXPECT_STREQ(got[2], "C");
  EXPECT_STREQ(got[3], "=x");
  EXPECT_EQ(got[4], nullptr);
}

}  // namespace
