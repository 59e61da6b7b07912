// Tests of reading runc's command line.
#include "shim/args.hpp"

#include <gtest/gtest.h>

#include "shim/runtime.hpp"

namespace {

using shim::argList;

struct valueCase {
  argList args;
  const char* longName;
  const char* shortName;
  const char* want;
};

// Options are read as runc's own parser reads them (the black-box tests hold the same rows up
// against the real runc): global options before the command, the command's own after it, the
// last occurrence winning, one dash or two, the value joined by "=" or next.
TEST(ArgValue, Table) {
  const valueCase cases[] = {
      {{"--log=/x", "state", "id"}, "--log", "", "/x"},
      {{"-log", "/x", "state"}, "--log", "", "/x"},
      {{"--log=", "--log", "/y", "state"}, "--log", "", "/y"},
      {{"--log", "/y", "--log="}, "--log", "", ""},
      {{"--log", "/a", "--log", "/b"}, "--log", "", "/b"},
      {{"--log=a=b=c"}, "--log", "", "a=b=c"},
      {{"--log-format", "json"}, "--log", "", ""},
      {{"--debug", "--log", "/a", "run"}, "--log", "", "/a"},
      {{"--root", "/r", "--", "--log", "/a"}, "--log", "", ""},
      {{"state", "--log", "/a"}, "--log", "", ""},
      {{"--log", "/a", "--bogus", "--log", "/b"}, "--log", "", "/a"},
      {{"-b=/x", "create", "id"}, "--bundle", "-b", ""},
      {{"create", "-b=/x", "id"}, "--bundle", "-b", "/x"},
      {{"create", "--bundle=/x", "id"}, "--bundle", "-b", "/x"},
      {{"create", "-b", "/x", "id"}, "--bundle", "-b", "/x"},
      {{"create", "id", "-b", "/x"}, "--bundle", "-b", "/x"},
      {{"create", "--bundle", "--log", "id"}, "--bundle", "-b", "--log"},
      {{"create", "-b", "", "id"}, "--bundle", "-b", ""},
      {{"create", "-b", "/x", "--bundle", "/y", "id"}, "--bundle", "-b", ""},
      {{"create", "-b", "/x", "-b", "/y", "id"}, "--bundle", "-b", "/y"},
      {{"create", "id", "-b"}, "--bundle", "-b", ""},
      {{"create", "--", "-b", "/x", "id"}, "--bundle", "-b", ""},
      {{"--root", "/r", "exec", "-p", "/p", "id"}, "--process", "-p", "/p"},
      {{"exec", "--tty", "-d", "-p=/p", "id"}, "--process", "-p", "/p"},
      {{"exec", "-e", "-p", "-p", "/p", "id"}, "--process", "-p", "/p"},
      {{"exec", "id", "ps", "-p", "1"}, "--process", "-p", ""},
      {{"exec", "-p", "/p"}, "--process", "-p", "/p"},
      {{"--root", "exec", "state", "-p", "/p", "id"}, "--process", "-p", ""},
      {{}, "--log", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::argValue(c.args, c.longName, c.shortName), c.want);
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
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    shim::replaceArgValue(c.args, "--process", "-p", "/new");
    EXPECT_EQ(c.args, c.want);
  }
}

TEST(LogTime, Rfc3339Utc) {
  struct testCase {
    std::timespec t;
    const char* want;
  };
  const testCase cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1798761600, 0}, "2027-01-01T00:00:00Z"},
      {{1798761600, 500000000}, "2027-01-01T00:00:00.5Z"},
      {{1798761599, 999999999}, "2026-12-31T23:59:59.999999999Z"},
      {{1798761600, 120}, "2027-01-01T00:00:00.00000012Z"},
      {{1798761600, 1}, "2027-01-01T00:00:00.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(shim::formatLogTime(c.t), c.want);
}

TEST(LogRecord, FieldsInOrderAndEscaped) {
  EXPECT_EQ(shim::logRecord("zorv-oci-shim: a<b&c>d \"q\"\n", {1798761600, 250000000}),
            R"({"level":"error","msg":"zorv-oci-shim: a\u003cb\u0026c\u003ed \"q\"\n",)"
            R"("time":"2027-01-01T00:00:00.25Z"})");
}

TEST(FindSubcommand, FirstElementThatIsACommandName) {
  struct testCase {
    argList args;
    const char* want;
  };
  const testCase cases[] = {
      {{}, ""},
      {{"--root", "/r", "--log", "/l"}, ""},
      {{"--root", "/r", "state", "id"}, "state"},
      {{"--root", "run", "create", "id"}, "run"},
      {{"--log", "/l", "--log-format", "json", "run", "id"}, "run"},
      {{"--debug", "exec", "--process", "/p", "create"}, "exec"},
      {{"Create", "CREATE", "create "}, ""},
      {{"--bundle=create", "delete"}, "delete"},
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
